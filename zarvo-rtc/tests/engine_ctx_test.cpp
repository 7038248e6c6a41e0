/*
 * Checks the channels built by make_engine_ctx. Copies of the context, held by tasks or callbacks,
 * deliver into the same receivers, and each channel keeps its own send order. Once the loop's
 * receivers are dropped, each send returns false and the report it carried is destroyed, while
 * events still reach the independent view.
 */
#include "zarvo_rtc/engine/ctx.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zarvo_core/channel.hpp"

namespace {

using namespace zarvo_rtc::engine;
using namespace zarvo_rtc::engine::ctx;
using zarvo_core::channel::TryReceiveError;
using zarvo_core::id::PeerId;
using zarvo_core::protocol::ClientMsg;
using zarvo_core::protocol::ServerMsg;

TEST(EngineCtx, CopiesKeepTheChannelsOpenAndReportsArriveFromEach) {
  auto [events, view] = EventChannel::create();
  auto [ctx, rx] = make_engine_ctx(std::move(events));
  {
    // The copy is destroyed at the end of this block, before anything is received.
    const EngineCtx task_copy = ctx;  // what a spawned task or callback holds
    task_copy.rtcp_tx.send(RtcpReport::Loss{PeerId{"v1"}, 30});
    task_copy.peer_state_tx.send(PeerStateReport{PeerId{"v1"}, "connected"});
    emit(task_copy.events, EngineEvent::Notice{"from a task"});
  }
  ctx.rtcp_tx.send(RtcpReport::Remb{PeerId{"v1"}, 1.5e6f});
  ctx.candidate_tx.send(LocalCandidate{PeerId{"v2"}, {"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, std::nullopt}});
  ctx.pipeline_tx.send(PipelineReport{7, PipelineReport::Failed{zarvo_media::Error{zarvo_media::Error::Other{"no encoder"}}}});

  // The loss report from the copy arrives before the REMB from the original, because this channel
  // was sent to in that order.
  EXPECT_EQ(rx.rtcp_rx.try_receive().value(), RtcpReport(RtcpReport::Loss{PeerId{"v1"}, 30}));
  EXPECT_EQ(rx.rtcp_rx.try_receive().value(), RtcpReport(RtcpReport::Remb{PeerId{"v1"}, 1.5e6f}));
  EXPECT_EQ(rx.peer_state_rx.try_receive()->state, "connected");
  EXPECT_EQ(rx.candidate_rx.try_receive()->peer_id, PeerId{"v2"});
  const auto pipeline = rx.pipeline_rx.try_receive();
  ASSERT_TRUE(pipeline.has_value());
  EXPECT_EQ(pipeline->generation, 7u);
  EXPECT_EQ(to_string(std::get<PipelineReport::Failed>(pipeline->outcome).error), "no encoder");
  EXPECT_EQ(view.try_receive().value(), EngineEvent(EngineEvent::Notice{"from a task"}));

  // The task's copy is gone but the loop's senders keep every channel open.
  EXPECT_EQ(rx.join_rx.try_receive().error(), TryReceiveError::Empty);
  EXPECT_EQ(rx.rtcp_rx.try_receive().error(), TryReceiveError::Empty);
}

// After the main loop has ended, reports are dropped silently, and a signaling
// connection inside one is released at once: its service side sees our
// sending end close and can no longer deliver to us.
TEST(EngineCtx, ReportsAfterTheLoopEndedAreDroppedAndReleased) {
  auto [events, view] = EventChannel::create();
  auto [ctx, rx] = make_engine_ctx(std::move(events));
  { auto gone = std::move(rx); }

  auto [to_service_tx, to_service_rx] = zarvo_core::channel::BoundedChannel<ClientMsg>::create(4);
  auto [from_service_tx, from_service_rx] = zarvo_core::channel::BoundedChannel<ServerMsg>::create(4);
  JoinOutcome outcome{3, JoinOutcome::Joined{{std::move(from_service_rx), std::move(to_service_tx)},
                                             ServerMsg::Error{"late"}}};
  // The failed send consumes the outcome, so the connection ends inside it are destroyed along
  // with it.
  EXPECT_FALSE(ctx.join_tx.send(std::move(outcome)));

  // Closed shows that to_service_tx, moved into the dropped outcome, no longer exists.
  EXPECT_EQ(to_service_rx.try_receive(), std::unexpected(TryReceiveError::Closed))
      << "the dropped connection's sender is still alive";
  EXPECT_FALSE(from_service_tx.try_send(ServerMsg::Error{"x"}).has_value())
      << "the dropped connection's receiver is still alive";

  EXPECT_FALSE(ctx.candidate_tx.send(LocalCandidate{}));
  EXPECT_FALSE(ctx.peer_state_tx.send(PeerStateReport{}));
  EXPECT_FALSE(ctx.rtcp_tx.send(RtcpReport::Loss{}));
  EXPECT_FALSE(ctx.pipeline_tx.send(PipelineReport{1, PipelineReport::Failed{zarvo_media::Error{zarvo_media::Error::Other{"late"}}}}));
  // Events go to the view's channel, which does not depend on the loop's receivers.
  emit(ctx.events, EngineEvent::Notice{"still heard"});
  EXPECT_TRUE(view.try_receive().has_value()) << "the view is independent of the loop";
}

}  // namespace
