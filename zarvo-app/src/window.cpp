/*
 * HostWindow is a Qt widget that shows the state held by a Host and turns clicks into calls on it.
 * The constructor builds a title bar (update badge, logo, status), a settings card of four selects
 * with a start button, a room card with code, watch link and copy/stop buttons, and two stat
 * panels, then starts a QTimer. Each timer tick pumps engine events through the Host and calls
 * render() only when the Host reports a change. Button handlers call the Host first and then
 * render, so the visible widgets are always rebuilt from Host fields rather than kept in step on
 * their own.
 */
#include "zarvo/ui/window.hpp"

#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "zarvo/ui/logo.hpp"
#include "zarvo/ui/theme.hpp"

namespace zarvo::ui {
namespace {

// Builds the QString from the view's data pointer and explicit size, so the text needs no
// terminating null and any embedded bytes are kept.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Gives the colour in "#rrggbb" form so it can be dropped straight into a style sheet.
std::string hex(const QColor& c) { return c.name(QColor::HexRgb).toStdString(); }

QString text_style(int px, const QColor& colour) {
  // For example, 12 with QColor(255, 0, 0) yields "font-size: 12px; color: #ff0000;".
  return qs(fmt::format("font-size: {}px; color: {};", px, hex(colour)));
}

QLabel* caption(const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setStyleSheet(text_style(SMALL_TEXT_PX, DIM));
  return label;
}

// The rule is scoped to the frame's own object name, so child widgets do not pick up its
// background and border. The doubled braces are fmt escapes that produce literal braces in the
// sheet.
QFrame* boxed(const char* name, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  frame->setStyleSheet(qs(fmt::format("QFrame#{} {{ background: {}; border: 1px solid {}; }}", name, hex(PANEL),
                                      hex(LINE))));
  return frame;
}

// The badge's text and colour per update status; none for "nothing found".
struct Badge {
  const char* text;
  QColor colour;
};
// Returning no value for Idle makes render() hide the badge. Every status not listed falls to the
// default case and gets a red "!".
std::optional<Badge> badge_for(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::Idle: return std::nullopt;
    case UpdateStatus::Available: return Badge{"UP", RED};
    case UpdateStatus::Applying: return Badge{"\u2026", MID};
    default: return Badge{"!", RED};
  }
}

// Style sheets are parsed again on every change; a redraw each tick only
// touches the ones that differ.
void restyle(QWidget* w, const QString& sheet) {
  if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
}

// Shows `first` when `which`, else `second`, hiding the other one first. The
// two are never shown together, not even between two calls: the layout would
// squeeze both to fit at once, and a click that arrived before the layout
// came back would land beside the button it was aimed at.
void show_one_of(QWidget* first, QWidget* second, bool which) {
  (which ? second : first)->setVisible(false);
  (which ? first : second)->setVisible(true);
}

}  // namespace

// The member pointers are assigned inside the addWidget calls, so all of them are set before the
// first render(). That render() sets which card and which panel are visible; without it, both
// cards and both panels would show until the first change.
HostWindow::HostWindow(std::unique_ptr<Host> host, QWidget* parent) : QWidget(parent), host_(std::move(host)) {
  setObjectName("host");
  // A plain QWidget paints its style sheet background only with this attribute set.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(qs(fmt::format("QWidget#host {{ background: {}; color: {}; font-family: \"{}\"; font-size: {}px; }}",
                               hex(BLACK), hex(TEXT), FONT_FAMILY, ROOT_TEXT_PX)));
  setFocusPolicy(Qt::StrongFocus);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(build_title_bar());

  auto* body = new QWidget(this);
  body->setObjectName("body");
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  column->addWidget(settings_ = build_settings_card());
  column->addWidget(room_card_ = build_room_card());
  // Each row label serves as both the caption text and the key in values_ that render() looks up.
  // Renaming a label here means renaming it there too.
  column->addWidget(telemetry_ = build_panel("telemetry", {"output", "bitrate", "encode", "frames", "audio",
                                                           "webrtc", "viewers"}));
  column->addWidget(machine_ = build_panel("machine", {"os", "gpu", "encoder", "capture", "codecs"}));
  column->addStretch(1);
  root->addWidget(body, 1);

  // Parented to the window, so the timer is destroyed along with it.
  pump_ = new QTimer(this);
  pump_->setInterval(PUMP_INTERVAL);
  QObject::connect(pump_, &QTimer::timeout, this, [this] { tick(); });
  pump_->start();

  render();
  setFocus();
}

HostWindow::~HostWindow() = default;

QFrame* HostWindow::build_title_bar() {
  auto* bar = new QFrame(this);
  bar->setObjectName("titlebar");
  bar->setFixedHeight(TITLE_BAR_HEIGHT);
  bar->setStyleSheet(qs(fmt::format("QFrame#titlebar {{ background: {}; border: none; border-bottom: 1px solid {}; }}",
                                    hex(BLACK), hex(LINE))));
  auto* row = new QHBoxLayout(bar);
  // The bottom margin of 1 keeps the row from drawing over the bar's 1 px bottom border.
  row->setContentsMargins(TITLE_BAR_INSET, 0, 0, 1);
  row->setSpacing(0);

  auto* left = new QWidget(bar);
  auto* left_row = new QHBoxLayout(left);
  left_row->setContentsMargins(0, 0, 12, 0);
  left_row->setSpacing(0);
  auto* title = new QLabel("ZARVO", left);
  title->setObjectName("title");
  title->setStyleSheet(text_style(SMALL_TEXT_PX, MID));
  left_row->addWidget(title, 1);
  badge_ = new QPushButton(left);
  badge_->setObjectName("upd");
  badge_->setCursor(Qt::PointingHandCursor);
  badge_->setFixedHeight(18);
  // NoFocus keeps a click on the badge from taking keyboard focus away from the window.
  badge_->setFocusPolicy(Qt::NoFocus);
  // No render() is needed here: a changed update status is picked up by the next tick's pump.
  QObject::connect(badge_, &QPushButton::clicked, this, [this] { host_->on_update_click(); });
  left_row->addWidget(badge_);
  row->addWidget(left, 1);

  auto* right = new QWidget(bar);
  auto* right_row = new QHBoxLayout(right);
  // The same 12 px as the left group keeps "LIVE" off the window's edge.
  right_row->setContentsMargins(0, 0, 12, 0);
  right_row->setSpacing(8);
  right_row->addStretch(1);
  logo_ = new LogoWidget(right);
  right_row->addWidget(logo_);
  status_ = new QLabel(right);
  status_->setObjectName("status");
  right_row->addWidget(status_);
  row->addWidget(right, 1);
  return bar;
}

// The box has no parent until the caller puts it in a layout. The current index is set before the
// connect, so filling the box never writes back into the Select. No selection maps to index -1 and
// back to nullopt. The lambda holds a reference to the Select, so the Select must outlive the box.
QComboBox* HostWindow::build_select(const char* name, Select& select) {
  auto* box = new QComboBox;
  box->setObjectName(name);
  for (const auto row : select.rows) box->addItem(qs(row));
  box->setCurrentIndex(select.selected ? static_cast<int>(*select.selected) : -1);
  QObject::connect(box, &QComboBox::currentIndexChanged, this, [&select](int index) {
    select.selected = index < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(index));
  });
  return box;
}

QFrame* HostWindow::build_settings_card() {
  auto* card = boxed("settings", this);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  // Adds one row of two label-above-combo columns with equal stretch. Each label also becomes its
  // combo's object name.
  auto field_row = [&](const char* a, Select& sa, const char* b, Select& sb) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    for (auto [label, select] : {std::pair{a, &sa}, std::pair{b, &sb}}) {
      auto* field = new QVBoxLayout;
      field->setSpacing(8);
      field->addWidget(caption(label, card));
      field->addWidget(build_select(label, *select));
      row->addLayout(field, 1);
    }
    column->addLayout(row);
  };
  field_row("resolution", host_->selects.resolution, "framerate", host_->selects.framerate);
  field_row("bitrate", host_->selects.bitrate, "codec", host_->selects.codec);
  auto* go = new QPushButton("start live", card);
  go->setObjectName("go");
  go->setProperty("variant", "primary");
  QObject::connect(go, &QPushButton::clicked, this, [this] {
    // on_go_live() returns false while a session is already starting or live, and then nothing has
    // changed to draw.
    if (host_->on_go_live()) render();
  });
  column->addWidget(go);
  return card;
}

QFrame* HostWindow::build_room_card() {
  auto* card = boxed("room", this);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  column->addWidget(caption("watch", card));
  room_code_ = new QLabel(card);
  room_code_->setObjectName("room_code");
  room_code_->setStyleSheet(text_style(ROOM_CODE_PX, TEXT));
  column->addWidget(room_code_);
  watch_link_ = new QLabel(card);
  watch_link_->setObjectName("watch_link");
  watch_link_->setStyleSheet(qs(fmt::format("QLabel#watch_link {{ padding: 8px; background: {}; border: 1px solid {}; "
                                            "font-size: {}px; color: {}; }}",
                                            hex(BLACK), hex(LINE), SMALL_TEXT_PX, hex(TEXT))));
  column->addWidget(watch_link_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  copy_ = new QPushButton(card);
  copy_->setObjectName("copy");
  copy_->setProperty("variant", "default");
  QObject::connect(copy_, &QPushButton::clicked, this, [this] {
    // The Host gives a link only once a room is known. Rendering afterwards shows the "copied"
    // text.
    if (auto text = host_->on_copy_link()) {
      QGuiApplication::clipboard()->setText(qs(*text));
      render();
    }
  });
  stop_ = new QPushButton(card);
  stop_->setObjectName("stop");
  stop_->setProperty("variant", "outline");
  QObject::connect(stop_, &QPushButton::clicked, this, [this] {
    // Rendering always follows, because the Host returns to idle as soon as the stop is sent,
    // without waiting for the engine.
    host_->on_stop();
    render();
  });
  buttons->addWidget(copy_);
  buttons->addWidget(stop_);
  buttons->addStretch(1);
  column->addLayout(buttons);
  return card;
}

// Each value label is stored under its row label. A label repeated across panels would overwrite
// the earlier entry, leaving that earlier label never updated.
QFrame* HostWindow::build_panel(const char* name, std::initializer_list<const char*> rows) {
  auto* panel = boxed(name, this);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(4);
  column->addWidget(caption(name, panel));
  for (const char* label : rows) {
    auto* row = new QHBoxLayout;
    row->addWidget(caption(label, panel));
    row->addStretch(1);
    auto* value = new QLabel(panel);
    value->setObjectName(QString::fromUtf8("value_") + QString::fromUtf8(label));
    value->setStyleSheet(text_style(SMALL_TEXT_PX, TEXT));
    row->addWidget(value);
    values_[label] = value;
    column->addLayout(row);
  }
  return panel;
}

void HostWindow::render() {
  const Host& h = *host_;
  const bool room = h.room_known();
  // A session counts from the click onwards. For example, right after "start live" starting is
  // true and no room is known yet: the room card shows the no-room code with copy disabled, stop
  // reads "cancel", and the status reads "STARTING".
  const bool in_session = h.live || h.starting || h.session_active || room;

  if (const auto badge = badge_for(h.update_status)) {
    badge_->setText(QString::fromUtf8(badge->text));
    restyle(badge_, qs(fmt::format("QPushButton#upd {{ padding: 0 8px; border: 1px solid {0}; color: {0}; "
                                         "background: transparent; font-size: {1}px; }}",
                                         hex(badge->colour), SMALL_TEXT_PX)));
    badge_->show();
  } else {
    badge_->hide();
  }

  // The logo appears only while live.
  logo_->setVisible(h.live);
  if (h.live) {
    status_->setText("LIVE");
    restyle(status_, text_style(SMALL_TEXT_PX, RED));
  } else {
    status_->setText(in_session ? "STARTING" : "IDLE");
    restyle(status_, text_style(SMALL_TEXT_PX, DIM));
  }

  show_one_of(room_card_, settings_, in_session);
  room_code_->setText(room ? qs(h.room->as_str()) : qs(NO_ROOM_CODE));
  watch_link_->setText(qs(h.watch_link));
  copy_->setText(h.copied ? "copied" : "copy link");
  copy_->setEnabled(room);
  stop_->setText(h.live ? "stop" : "cancel");

  const bool stream_panel = h.live || room;
  // The telemetry panel replaces the machine panel once live or once a room is known. While
  // starting without a room, the machine panel stays up.
  show_one_of(telemetry_, machine_, stream_panel);
  values_["output"]->setText(qs(h.output_text));
  values_["bitrate"]->setText(qs(h.bitrate_text));
  // The dash placeholder is shown bare; any other value gets a unit, so "30" becomes "30 fps".
  values_["encode"]->setText(h.encode_text == EM_DASH ? qs(EM_DASH) : qs(h.encode_text + " fps"));
  values_["frames"]->setText(QString::number(h.frames));
  values_["audio"]->setText(qs(h.audio_text));
  values_["webrtc"]->setText(qs(h.webrtc_text));
  values_["viewers"]->setText(QString::number(h.viewers));
  values_["os"]->setText(qs(h.machine.os));
  values_["gpu"]->setText(qs(h.machine.gpu));
  values_["encoder"]->setText(qs(h.machine.encoder));
  values_["capture"]->setText(qs(h.machine.capture));
  values_["codecs"]->setText(qs(h.machine.codecs));
}

// pump_engine_events() returns true when it took events or saw a new update status, so idle ticks
// touch no widgets.
void HostWindow::tick() {
  if (host_->pump_engine_events()) render();
}

}  // namespace zarvo::ui
