/*
 * Builds the engine's report plumbing: the sending half of each of five report channels goes into
 * EngineCtx together with the event sender, and every receiving half goes into EngineReceivers for
 * the loop that drains them.
 */
#include "zarvo_rtc/engine/ctx.hpp"

namespace zarvo_rtc::engine::ctx {

std::pair<EngineCtx, EngineReceivers> make_engine_ctx(EventSender events) {
  auto [candidate_tx, candidate_rx] = ReportChannel<LocalCandidate>::create();
  auto [peer_state_tx, peer_state_rx] = ReportChannel<PeerStateReport>::create();
  auto [rtcp_tx, rtcp_rx] = ReportChannel<RtcpReport>::create();
  auto [pipeline_tx, pipeline_rx] = ReportChannel<PipelineReport>::create();
  auto [join_tx, join_rx] = ReportChannel<JoinOutcome>::create();
  // Each sender and receiver pair comes from one create call, and both structs list them in the
  // same order: candidate, peer state, RTCP, pipeline, join.
  return {EngineCtx{std::move(events), std::move(candidate_tx), std::move(peer_state_tx),
                    std::move(rtcp_tx), std::move(pipeline_tx), std::move(join_tx)},
          EngineReceivers{std::move(candidate_rx), std::move(peer_state_rx), std::move(rtcp_rx),
                          std::move(pipeline_rx), std::move(join_rx)}};
}

}  // namespace zarvo_rtc::engine::ctx
