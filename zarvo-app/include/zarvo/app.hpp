#pragma once
// Start-up pieces of the Zarvo program around the window: the engine's start
// and the steps that run once the UI application exists.
//
//   zarvo::EngineLink engine = zarvo::start_engine();   // before any window
//   QApplication app(argc, argv);
//   auto window = zarvo::open_window(app, std::move(engine.commands), std::move(engine.events));
//   app.exec();
//   engine.engine.reset();                             // Terminate, at most 2 s
#include <memory>
#include <optional>
#include <string_view>

#include "zarvo_rtc/engine.hpp"
#include "zarvo_rtc/engine/handle.hpp"

class QApplication;

namespace zarvo {
namespace ui {
class HostWindow;
}

inline constexpr std::string_view APP_ID = "app.zarvo.desktop";
inline constexpr std::string_view QUIT_ACTION = "zarvo::Quit";

// The engine's handle and the view's ends of its two channels. The handle is
// kept until the UI loop has ended; resetting it ends the engine.
struct EngineLink {
  std::optional<zarvo_rtc::engine::Engine> engine;
  zarvo_rtc::engine::CommandSender commands;
  zarvo_rtc::engine::EventReceiver events;
};

// Starts the streaming engine's thread, which goes to work at once. Throws
// std::runtime_error "spawn rtc thread: {reason}" when the thread cannot be
// started: the program does not run without it.
EngineLink start_engine();

// The run step: font, theme, the quit action ("ctrl-q", "cmd-q") and the one
// window (480 x 478, fixed, centred on the primary screen), shown and focused.
std::unique_ptr<ui::HostWindow> open_window(QApplication& app, zarvo_rtc::engine::CommandSender commands,
                                            zarvo_rtc::engine::EventReceiver events);

}  // namespace zarvo
