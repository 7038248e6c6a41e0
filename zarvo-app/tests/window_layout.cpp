// zarvo-window-layout: where the window's buttons are, for whoever drives the
// real program from outside with X events (the end-to-end tests, scripts/run
// --demo). It lays out the same window offscreen, puts its view into each
// state and prints one line per button:
//   <state> <element id> <x> <y>
// with the button's centre in window coordinates. States: idle (the settings
// card), starting (before a room is known), live (room card with a room).
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QPushButton>

#include "zarvo/ui/host.hpp"
#include "zarvo/ui/theme.hpp"
#include "zarvo/ui/window.hpp"

namespace {
using zarvo_rtc::engine::EngineEvent;

void print(zarvo::ui::HostWindow& window, const char* state, const char* name) {
  auto* button = window.findChild<QPushButton*>(QString::fromUtf8(name));
  if (button == nullptr || !button->isVisible()) {
    std::fprintf(stderr, "zarvo-window-layout: no visible %s while %s\n", name, state);
    std::exit(1);
  }
  const QPoint centre = button->mapTo(&window, button->rect().center());
  std::printf("%s %s %d %d\n", state, name, centre.x(), centre.y());
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  (void)zarvo::ui::register_font();
  zarvo::ui::apply_theme(app);

  auto [commands, commands_rx] = zarvo_rtc::engine::CommandChannel::create();
  auto [events, events_rx] = zarvo_rtc::engine::EventChannel::create();
  // The machine texts and the link's origin do not move any button.
  auto host = std::make_unique<zarvo::ui::Host>(commands, std::move(events_rx), zarvo::ui::MachineTexts{},
                                                "ws://127.0.0.1:1", "layout", zarvo::ui::UpdateLink{});
  zarvo::ui::HostWindow window(std::move(host));
  window.setFixedSize(zarvo::ui::WINDOW_WIDTH, zarvo::ui::WINDOW_HEIGHT);
  window.show();
  QApplication::processEvents();
  print(window, "idle", "go");

  (void)window.host().on_go_live();
  window.render();
  QApplication::processEvents();
  print(window, "starting", "stop");

  const auto room = *zarvo_core::id::RoomCode::parse("K7M2QX");
  events.send(EngineEvent::RoomReady{1, room});
  events.send(EngineEvent::Published{1, room});
  events.send(EngineEvent::EncodeStats{30, 30});
  window.tick();
  QApplication::processEvents();
  print(window, "live", "copy");
  print(window, "live", "stop");
  return 0;
}
