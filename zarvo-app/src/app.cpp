/*
 * Starts the engine and opens the main window. start_engine hands main the engine together with
 * its command and event channels. open_window themes the application, gives both channels to a new
 * Host inside a fixed-size HostWindow, adds an application-wide quit shortcut, centres the window
 * and shows it.
 */
#include "zarvo/app.hpp"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>

#include "zarvo/ui/host.hpp"
#include "zarvo/ui/theme.hpp"
#include "zarvo/ui/window.hpp"

namespace zarvo {

EngineLink start_engine() {
  // Engine::start yields the engine and both channel ends together; they are moved into the link
  // so main owns all three.
  auto [engine, commands, events] = zarvo_rtc::engine::Engine::start();
  return EngineLink{std::move(engine), std::move(commands), std::move(events)};
}

std::unique_ptr<ui::HostWindow> open_window(QApplication& app, zarvo_rtc::engine::CommandSender commands,
                                            zarvo_rtc::engine::EventReceiver events) {
  QGuiApplication::setDesktopFileName(QString::fromUtf8(APP_ID.data(), APP_ID.size()));
  (void)ui::register_font();  // without it Qt picks a fallback font
  ui::apply_theme(app);

  auto window = std::make_unique<ui::HostWindow>(ui::Host::create(std::move(commands), std::move(events)));
  // Makes the widget a top-level window; the fixed size keeps it at 480 x 478, so the layout never
  // resizes.
  window->setWindowFlag(Qt::Window);
  window->setFixedSize(ui::WINDOW_WIDTH, ui::WINDOW_HEIGHT);

  // Parented to the window, the action is freed with it; as an application shortcut it fires
  // whichever of the app's windows has focus.
  auto* quit = new QAction(window.get());
  quit->setObjectName(QString::fromUtf8(QUIT_ACTION.data(), QUIT_ACTION.size()));
  // Qt's Ctrl is the Command key on macOS and Meta its Control key, so the
  // pair is "cmd-q" and "ctrl-q" on every platform.
  quit->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Q), QKeySequence(Qt::META | Qt::Key_Q)});
  quit->setShortcutContext(Qt::ApplicationShortcut);
  // Quitting ends app.exec in main, which then frees the window and stops the engine.
  QObject::connect(quit, &QAction::triggered, &app, [] { QCoreApplication::quit(); });
  window->addAction(quit);

  // Centres a window-sized rectangle on the screen's available area; with no primary screen the
  // window stays where the platform puts it.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect bounds(0, 0, ui::WINDOW_WIDTH, ui::WINDOW_HEIGHT);
    bounds.moveCenter(screen->availableGeometry().center());
    window->move(bounds.topLeft());
  }
  // main checks isVisible right after this returns and fails when the window is not shown.
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

}  // namespace zarvo
