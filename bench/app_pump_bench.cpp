// The window's event pump: one tick that drains 1,000 queued engine events,
// with and without the redraw that follows it. Reference: draining the same
// events from the channel without applying them.
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <benchmark/benchmark.h>

#include "zarvo/ui/host.hpp"
#include "zarvo/ui/window.hpp"

namespace {
using zarvo_rtc::engine::EngineEvent;

// Each tick queues this many events, so items processed is iterations times this count: 1,000 per
// tick.
constexpr int EVENTS_PER_TICK = 1000;

// Rig builds a Host on fresh command and event channels and keeps the sending end of the event
// channel, so queue() can feed whatever end the host reads.
struct Rig {
  Rig() {
    auto [ctx, crx] = zarvo_rtc::engine::CommandChannel::create();
    auto [etx, erx] = zarvo_rtc::engine::EventChannel::create();
    commands_rx = std::make_unique<zarvo_rtc::engine::CommandReceiver>(std::move(crx));
    events = etx;
    host = std::make_unique<zarvo::ui::Host>(ctx, std::move(erx), zarvo::ui::MachineTexts{}, "wss://x.test", "b",
                                             zarvo::ui::UpdateLink{});
    // Going live, then RoomReady and Published for room 1, puts the host in its published state.
    // The pump that follows applies those two events before timing, so no timed tick sees them.
    host->on_go_live();
    events.send(EngineEvent::RoomReady{1, *zarvo_core::id::RoomCode::parse("K7M2QX")});
    events.send(EngineEvent::Published{1, *zarvo_core::id::RoomCode::parse("K7M2QX")});
    host->pump_engine_events();
  }
  // A live stream's traffic: stats, rates, peer states, counts.
  void queue() {
    // i % 5 cycles through five event kinds, so a tick holds 200 of each.
    for (int i = 0; i < EVENTS_PER_TICK; ++i) {
      switch (i % 5) {
        case 0: events.send(EngineEvent::EncodeStats{static_cast<std::uint64_t>(i), 30}); break;
        case 1: events.send(EngineEvent::Bitrate{8000, 10000}); break;
        case 2: events.send(EngineEvent::PeerState{{}, "connected"}); break;
        case 3: events.send(EngineEvent::ViewerCount{3}); break;
        default: events.send(EngineEvent::AudioState{true}); break;
      }
    }
  }
  // Holds the receiving end of the command channel for as long as the rig lives.
  std::unique_ptr<zarvo_rtc::engine::CommandReceiver> commands_rx;
  zarvo_rtc::engine::EventSender events;
  std::unique_ptr<zarvo::ui::Host> host;
};

void BM_PumpTick(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    // Queueing is kept out of the timed span, so only the pump is measured.
    state.PauseTiming();
    rig.queue();
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.host->pump_engine_events());
  }
  state.SetItemsProcessed(state.iterations() * EVENTS_PER_TICK);
}
BENCHMARK(BM_PumpTick);

void BM_DrainOnlyReference(benchmark::State& state) {
  auto [tx, rx] = zarvo_rtc::engine::EventChannel::create();
  Rig rig;
  // Rebinding events to the new channel sends queue()'s traffic to rx, which this loop drains; the
  // host is built but never pumped.
  rig.events = tx;
  for (auto _ : state) {
    state.PauseTiming();
    rig.queue();
    state.ResumeTiming();
    while (auto e = rx.try_receive()) benchmark::DoNotOptimize(*e);
  }
  state.SetItemsProcessed(state.iterations() * EVENTS_PER_TICK);
}
BENCHMARK(BM_DrainOnlyReference);

void BM_PumpTickAndRedraw(benchmark::State& state) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int argc = 1;
  char name[] = "zarvo_app_pump_bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  Rig rig;
  // The host moves into the window, leaving rig.host null; rig.events still feeds it.
  zarvo::ui::HostWindow window(std::move(rig.host));
  window.show();
  for (auto _ : state) {
    state.PauseTiming();
    rig.queue();
    state.ResumeTiming();
    window.tick();
  }
  state.SetItemsProcessed(state.iterations() * EVENTS_PER_TICK);
}
BENCHMARK(BM_PumpTickAndRedraw);

}  // namespace
