#pragma once
// The window's content: the title bar (status, update badge, logo) above one
// card (settings while idle, the room otherwise) and one panel (machine until
// a room is known or the stream is live, telemetry after that). Drawn from a
// Host (host.hpp); clicks go to the Host's handlers; a 32 ms timer runs the
// Host's event pump and redraws when it changed something.
//
//   auto window = std::make_unique<HostWindow>(Host::create(cmd_tx, std::move(ev_rx)));
//   window->show();
//
// Element names (QObject::objectName): "host", "titlebar", "upd" (badge),
// "status", "logo", "settings", "room", "telemetry", "machine", "go", "stop",
// "copy", "room_code", "watch_link", the selects "resolution", "framerate",
// "bitrate", "codec", and each panel row's value "value_<label>".
//
// Lifetime: the window owns the Host; the pump's timer is the window's child
// and stops with it.
#include <map>
#include <memory>
#include <string>

#include <QWidget>

#include "zarvo/ui/host.hpp"

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QTimer;

namespace zarvo::ui {

class LogoWidget;

inline constexpr int WINDOW_WIDTH = 480;
inline constexpr int WINDOW_HEIGHT = 478;
inline constexpr int TITLE_BAR_HEIGHT = 34;
// The platform's window buttons sit in this strip of the title bar.
inline constexpr int TITLE_BAR_INSET = 80;

class HostWindow final : public QWidget {
 public:
  explicit HostWindow(std::unique_ptr<Host> host, QWidget* parent = nullptr);
  ~HostWindow() override;

  Host& host() { return *host_; }

  // Shows the Host's state: texts, colours, which card and panel.
  void render();
  // One pump tick, as the timer runs it; redraws when something changed.
  void tick();

 private:
  QFrame* build_title_bar();
  QFrame* build_settings_card();
  QFrame* build_room_card();
  QFrame* build_panel(const char* name, std::initializer_list<const char*> rows);
  QComboBox* build_select(const char* name, Select& select);

  std::unique_ptr<Host> host_;
  QTimer* pump_ = nullptr;
  QPushButton* badge_ = nullptr;
  LogoWidget* logo_ = nullptr;
  QLabel* status_ = nullptr;
  QFrame* settings_ = nullptr;
  QFrame* room_card_ = nullptr;
  QFrame* telemetry_ = nullptr;
  QFrame* machine_ = nullptr;
  QLabel* room_code_ = nullptr;
  QLabel* watch_link_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* stop_ = nullptr;
  std::map<std::string, QLabel*> values_;
};

}  // namespace zarvo::ui
