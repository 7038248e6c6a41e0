#pragma once
// Start-up pieces of the Zarvo program around the window: the engine's start
// and the steps that run once the UI application exists.
//
//   zarvo::EngineLink engine = zarvo::start_engine();   // before any window
//   QApplication app(argc, argv);
//   auto window = zarvo::open_window(app, std::move(engine.commands), std::move(engine.events));
//   app.exec();
#include <memory>
#include <string_view>

#include "zarvo_rtc/engine.hpp"

class QApplication;

namespace zarvo {
namespace ui {
class HostWindow;
}

inline constexpr std::string_view APP_ID = "app.zarvo.desktop";
inline constexpr std::string_view QUIT_ACTION = "zarvo::Quit";

// The view's ends of the engine's two channels, and the engine itself.
struct EngineLink {
  zarvo_rtc::engine::CommandSender commands;
  zarvo_rtc::engine::EventReceiver events;
};

// Starts the streaming engine and returns the view's channel ends.
// Until the engine's own start exists this connects nothing: every command is
// dropped (its send reports failure) and no event ever arrives.
EngineLink start_engine();

// The run step: font, theme, the quit action ("ctrl-q", "cmd-q") and the one
// window (480 x 478, fixed, centred on the primary screen), shown and focused.
std::unique_ptr<ui::HostWindow> open_window(QApplication& app, zarvo_rtc::engine::CommandSender commands,
                                            zarvo_rtc::engine::EventReceiver events);

}  // namespace zarvo
