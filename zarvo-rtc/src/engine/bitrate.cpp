/*
 * Feeds viewers' loss reports to the session's bitrate controller and retargets the encoder when
 * it decides on a change.
 */
#include "zarvo_rtc/engine/bitrate.hpp"

#include "zarvo_rtc/engine/pipeline.hpp"

namespace zarvo_rtc::engine::bitrate {

using pipeline::retarget_bitrate;

void handle_rtcp_report(Session& session, const ctx::RtcpReport& report, const ctx::EngineCtx& ctx,
                        abr::Clock::time_point now) {
  const auto* loss = std::get_if<ctx::RtcpReport::Loss>(&report);
  // REMB reports are ignored, as are reports from peers no longer in the session.
  if (!loss || !session.peers.contains(loss->peer_id)) return;
  const auto decision = session.abr.record_loss(loss->peer_id, loss->fraction_lost, now);
  if (decision.changed) retarget_bitrate(session, decision.kbps, ctx);
}

// Lets a change held back by the hold time take effect without a new report.
void reconsider_bitrate(Session& session, const ctx::EngineCtx& ctx, abr::Clock::time_point now) {
  const auto decision = session.abr.reconsider(now);
  if (decision.changed) retarget_bitrate(session, decision.kbps, ctx);
}

}  // namespace zarvo_rtc::engine::bitrate
