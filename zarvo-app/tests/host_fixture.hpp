#pragma once
// A Host wired to both engine channels, with the engine's ends kept by the
// test: events go in through `emit`, commands come out through `commands()`.
#include <cstdint>
#include <memory>
#include <vector>

#include "zarvo/ui/host.hpp"
#include "zarvo_rtc/engine.hpp"

namespace zarvo_test {

using zarvo_rtc::engine::EngineCommand;
using zarvo_rtc::engine::EngineEvent;

inline zarvo::ui::MachineTexts sample_machine() {
  return {"linux", "Intel", "x264 H.264 sw", "X11", "H.264"};
}

inline zarvo_core::id::RoomCode room(std::string_view text) { return *zarvo_core::id::RoomCode::parse(text); }

struct HostRig {
  HostRig() {
    auto [ctx, crx] = zarvo_rtc::engine::CommandChannel::create();
    auto [etx, erx] = zarvo_rtc::engine::EventChannel::create();
    command_rx = std::make_unique<zarvo_rtc::engine::CommandReceiver>(std::move(crx));
    events = etx;
    zarvo::ui::UpdateLink link;
    link.status = [s = update_status] { return *s; };
    link.on_click = [c = update_clicks] { ++*c; };
    host = std::make_unique<zarvo::ui::Host>(ctx, std::move(erx), sample_machine(), "wss://signal.example.test/",
                                             "ana", std::move(link));
  }

  void emit(EngineEvent e) { zarvo_rtc::engine::emit(events, std::move(e)); }

  // Everything the view sent since the last call.
  std::vector<EngineCommand> commands() {
    std::vector<EngineCommand> out;
    while (auto c = command_rx->try_receive()) out.push_back(std::move(*c));
    return out;
  }

  // The engine's command end goes away: later sends fail.
  void drop_engine() { command_rx.reset(); }

  std::shared_ptr<zarvo::ui::UpdateStatus> update_status =
      std::make_shared<zarvo::ui::UpdateStatus>(zarvo::ui::UpdateStatus::Idle);
  std::shared_ptr<int> update_clicks = std::make_shared<int>(0);
  std::unique_ptr<zarvo_rtc::engine::CommandReceiver> command_rx;
  zarvo_rtc::engine::EventSender events;
  std::unique_ptr<zarvo::ui::Host> host;
};

}  // namespace zarvo_test
