/*
 * Checks the engine's channel contracts without running the engine. It pins the variant order of
 * events and commands, and checks that events from copied senders arrive in emit order. It checks
 * that threads emitting after the receiver is gone still finish, and that commands keep their
 * order until sends start failing once the receiver is destroyed.
 */
#include "zarvo_rtc/engine.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace zarvo_rtc::engine;

// Each alternative's index must equal its position in this list, so reordering the EngineEvent or
// EngineCommand alternatives fails this test.
TEST(EngineEvent, VariantIndexIsTheContractOrder) {
  const auto room = zarvo_core::id::RoomCode::parse("K7M2QX").value();
  const std::vector<EngineEvent> in_order{
      EngineEvent::RoomReady{1, room},    EngineEvent::Published{1, room},
      EngineEvent::ViewerJoined{},        EngineEvent::ViewerLeft{},
      EngineEvent::ViewerCount{},         EngineEvent::AudioState{},
      EngineEvent::PeerState{},           EngineEvent::EncodeStats{},
      EngineEvent::Bitrate{},             EngineEvent::Notice{},
      EngineEvent::Fault{},               EngineEvent::Ended{},
  };
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    EXPECT_EQ(in_order[i].index(), i);
  }
  EXPECT_EQ(EngineCommand(EngineCommand::Stop{}).index(), 0u);
  EXPECT_EQ(EngineCommand(EngineCommand::Terminate{}).index(), 1u);
  EXPECT_EQ(EngineCommand(EngineCommand::GoLive{}).index(), 2u);
}

TEST(Emit, EventsArriveInEmitOrderAcrossEmitters) {
  auto [events, view] = EventChannel::create();
  // The copy feeds the same queue as the original, so emits interleaved between the two must come
  // out in one sequence.
  const EventSender task_copy = events;
  emit(events, EngineEvent::Notice{"first"});
  emit(task_copy, EngineEvent::EncodeStats{10, 30});
  emit(events, EngineEvent::Ended{4});
  const std::vector<EngineEvent> want{EngineEvent::Notice{"first"},
                                      EngineEvent::EncodeStats{10, 30}, EngineEvent::Ended{4}};
  for (const auto& w : want) {
    EXPECT_EQ(view.try_receive().value(), w);
  }
  // Nothing beyond the three emitted events is queued.
  EXPECT_FALSE(view.try_receive().has_value());
}

TEST(Emit, AfterTheViewIsGoneEmittingGoesOnQuietly) {
  auto [events, view] = EventChannel::create();
  { auto gone = std::move(view); }
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([sender = events] {
      for (int i = 0; i < 1000; ++i) {
        emit(sender, EngineEvent::Notice{"nobody listens"});
      }
    });
  }
  for (auto& t : emitters) {
    t.join();
  }
  SUCCEED();
}

TEST(CommandChannel, CommandsSentBeforeTheEngineIsGoneKeepTheirOrder) {
  auto [handle_tx, engine_rx] = CommandChannel::create();
  const CommandSender view_tx = handle_tx;
  const EngineCommand::GoLive go{"host", "ws://127.0.0.1:1", 1920, 1080, 30, 8000, false,
                                 zarvo_media::probe::VideoCodec::Hevc};
  view_tx.send(go);
  view_tx.send(EngineCommand::Stop{});
  handle_tx.send(EngineCommand::Terminate{});
  EXPECT_EQ(engine_rx.try_receive().value(), EngineCommand(go));
  EXPECT_EQ(engine_rx.try_receive()->index(), 0u);
  EXPECT_EQ(engine_rx.try_receive()->index(), 1u);

  { auto gone = std::move(engine_rx); }
  // send reports false once the receiving end has been destroyed.
  EXPECT_FALSE(view_tx.send(EngineCommand::Stop{})) << "an engine that is gone takes nothing";
}

}  // namespace
