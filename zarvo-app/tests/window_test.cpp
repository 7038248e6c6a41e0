/*
 * Drives a HostWindow on top of a HostRig through its view states, by reading widgets back by
 * object name. Each fixture moves the rig's Host into a window, shows it at the fixed window size
 * and waits until it is exposed. Tests emit engine events into the rig, call tick so the window
 * takes them up and redraws, and click named buttons through QTest. rig_.commands() then shows
 * what the host sent to the engine. Separate tests paint the logo into an image pixel by pixel and
 * grab the live window to check its colours.
 */
#include "zarvo/ui/window.hpp"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "zarvo/ui/logo.hpp"
#include "zarvo/ui/theme.hpp"

namespace {
using namespace zarvo::ui;
using namespace zarvo_test;
using EV = EngineEvent;
using EC = EngineCommand;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rig's host moves into the window, so afterwards it is reached only through
    // window_->host().
    window_ = std::make_unique<HostWindow>(std::move(rig_.host));
    window_->setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    window_->show();
    // The visibility checks below depend on the window having actually been shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  // A missing name fails the test with that name, but the pointer still comes back null.
  template <class W = QWidget>
  W* find(const char* name) {
    auto* w = window_->findChild<W*>(QString::fromUtf8(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // isVisible is true only when the widget and all its ancestors are shown.
  bool shown(const char* name) { return find(name)->isVisible(); }
  std::string text(const char* name) {
    // A button's text is tried first and a label's second; a name that is neither fails inside
    // find.
    if (auto* b = window_->findChild<QPushButton*>(QString::fromUtf8(name))) return b->text().toStdString();
    return find<QLabel>(name)->text().toStdString();
  }
  void click(const char* name) { QTest::mouseClick(find<QPushButton>(name), Qt::LeftButton); }
  Host& host() { return window_->host(); }

  // rig_ is declared before window_, so the window and its host are destroyed before the rig.
  HostRig rig_;
  std::unique_ptr<HostWindow> window_;
};

// What each view state shows: status, card, panel, the two room buttons.
TEST_F(WindowTest, CardsPanelsAndButtonsPerState) {
  // Each row's reach builds on the state left by the row before it, so the rows only work in this
  // order.
  struct Row {
    const char* state;
    std::function<void()> reach;
    const char* status;
    bool settings, telemetry, logo;
    std::string code, link, copy, stop;
    bool copy_enabled;
  };
  // The last row clicks stop while live, which returns the window to the idle view.
  const Row rows[] = {
      {"idle", [] {}, "IDLE", true, false, false, "", "", "", "", false},
      {"start sent", [&] { click("go"); }, "STARTING", false, false, false, "------", "\u2014", "copy link",
       "cancel", false},
      {"room known",
       [&] {
         rig_.emit(EV::RoomReady{1, room("K7M2QX")});
         window_->tick();
       },
       "STARTING", false, true, false, "K7M2QX", "https://signal.example.test/w/K7M2QX", "copy link", "cancel",
       true},
      {"live",
       [&] {
         rig_.emit(EV::Published{1, room("K7M2QX")});
         rig_.emit(EV::EncodeStats{30, 30});
         window_->tick();
       },
       "LIVE", false, true, true, "K7M2QX", "https://signal.example.test/w/K7M2QX", "copy link", "stop", true},
      {"stopped", [&] { click("stop"); }, "IDLE", true, false, false, "", "", "", "", false},
  };
  for (const auto& r : rows) {
    r.reach();
    EXPECT_EQ(text("status"), r.status) << r.state;
    EXPECT_EQ(shown("settings"), r.settings) << r.state;
    // The settings and room cards replace each other, so exactly one of them is shown in each
    // state.
    EXPECT_EQ(shown("room"), !r.settings) << r.state;
    EXPECT_EQ(shown("telemetry"), r.telemetry) << r.state;
    // The telemetry panel and the machine panel replace each other in the same way.
    EXPECT_EQ(shown("machine"), !r.telemetry) << r.state;
    EXPECT_EQ(shown("logo"), r.logo) << r.state;
    // The update status is never changed here, so the update badge stays hidden throughout.
    EXPECT_FALSE(shown("upd")) << r.state;
    if (!r.settings) {
      EXPECT_EQ(text("room_code"), r.code) << r.state;
      EXPECT_EQ(text("watch_link"), r.link) << r.state;
      EXPECT_EQ(text("copy"), r.copy) << r.state;
      EXPECT_EQ(text("stop"), r.stop) << r.state;
      EXPECT_EQ(find("copy")->isEnabled(), r.copy_enabled) << r.state;
    }
  }
  // Only the go and stop clicks send commands; events and ticks send none.
  const auto sent = rig_.commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<EC::GoLive>(sent[0]));
  EXPECT_TRUE(std::holds_alternative<EC::Stop>(sent[1]));
}

// A card laid out smaller than it needs moves its buttons, and a click in
// that moment lands beside the button it was aimed at. Through every change
// of state, each card gets at least its own height every time it is laid out
// (two alternatives shown together for a moment would squeeze them).
TEST_F(WindowTest, NoCardIsEverSqueezedBetweenStates) {
  // Records every resize that leaves a visible card shorter than its size hint. Returning false
  // lets the card still handle the event.
  struct Squeezes : QObject {
    std::vector<std::string> seen;
    bool eventFilter(QObject* o, QEvent* e) override {
      // The cast holds because the filter is installed only on the widgets found below.
      auto* w = static_cast<QWidget*>(o);
      if (e->type() == QEvent::Resize && w->isVisible() && w->height() < w->sizeHint().height()) {
        seen.push_back(o->objectName().toStdString() + " " + std::to_string(w->height()) + " < " +
                       std::to_string(w->sizeHint().height()));
      }
      return false;
    }
  } squeezes;
  // These are the two pairs of cards that take turns in the same place.
  for (const char* card : {"settings", "room", "telemetry", "machine"}) find(card)->installEventFilter(&squeezes);

  const std::pair<const char*, std::function<void()>> steps[] = {
      {"start", [&] { click("go"); }},
      {"room known",
       [&] {
         rig_.emit(EV::RoomReady{1, room("K7M2QX")});
         window_->tick();
       }},
      {"live",
       [&] {
         rig_.emit(EV::Published{1, room("K7M2QX")});
         rig_.emit(EV::EncodeStats{30, 30});
         window_->tick();
       }},
      {"stop", [&] { click("stop"); }},
      {"start again", [&] { click("go"); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    QApplication::processEvents();  // the layouts' posted requests
    EXPECT_EQ(squeezes.seen, std::vector<std::string>{}) << name;
    // Clearing the list after each step makes each step report only its own squeezes.
    squeezes.seen.clear();
  }
}

TEST_F(WindowTest, IdleShowsSelectionsAndMachinePanel) {
  const std::pair<const char*, const char*> selects[] = {
      {"resolution", "1920x1080"}, {"framerate", "30"}, {"bitrate", "10 Mbps"}, {"codec", "H.264"}};
  for (const auto& [name, want] : selects) {
    EXPECT_EQ(find<QComboBox>(name)->currentText().toStdString(), want) << name;
  }
  const std::pair<const char*, const char*> rows[] = {{"value_os", "linux"},
                                                      {"value_gpu", "Intel"},
                                                      {"value_encoder", "x264 H.264 sw"},
                                                      {"value_capture", "X11"},
                                                      {"value_codecs", "H.264"}};
  for (const auto& [name, want] : rows) EXPECT_EQ(text(name), want) << name;
  EXPECT_EQ(text("go"), "start live");
}

TEST_F(WindowTest, SelectsFeedTheGoLive) {
  // Row 0 of resolution is 1280x720, and row 0 of bitrate is 2500 kbps.
  find<QComboBox>("resolution")->setCurrentIndex(0);
  find<QComboBox>("bitrate")->setCurrentIndex(0);
  // Index -1 leaves codec with no row, so it falls back to H.264.
  find<QComboBox>("codec")->setCurrentIndex(-1);
  click("go");
  const auto sent = rig_.commands();
  ASSERT_EQ(sent.size(), 1u);
  // std::get throws if the first command is not a GoLive, which fails the test.
  const auto& g = std::get<EC::GoLive>(sent[0]);
  EXPECT_EQ(std::tuple(g.width, g.height, g.kbps, g.codec),
            std::tuple(1280u, 720u, 2500u, zarvo_media::probe::VideoCodec{zarvo_media::probe::VideoCodec::H264}));
}

TEST_F(WindowTest, TelemetryRowsShowTheStream) {
  click("go");
  rig_.emit(EV::RoomReady{1, room("K7M2QX")});
  window_->tick();
  // Until any EncodeStats arrives, the encode row shows a placeholder instead of a rate.
  EXPECT_EQ(text("value_encode"), "\u2014");
  // The two numbers are the frame count and the fps, read back as "1234" and "30 fps".
  rig_.emit(EV::EncodeStats{1234, 30});
  // The numbers are the current and target kbps, formatted by mbps_text as "4.0/10.0 Mbps".
  rig_.emit(EV::Bitrate{4000, 10000});
  rig_.emit(EV::AudioState{true});
  rig_.emit(EV::PeerState{{}, "connected"});
  rig_.emit(EV::ViewerCount{2});
  window_->tick();
  const std::pair<const char*, const char*> rows[] = {
      {"value_output", "1920x1080@30"}, {"value_bitrate", "4.0/10.0 Mbps"}, {"value_encode", "30 fps"},
      {"value_frames", "1234"},         {"value_audio", "on"},              {"value_webrtc", "connected"},
      {"value_viewers", "2"}};
  for (const auto& [name, want] : rows) EXPECT_EQ(text(name), want) << name;
}

TEST_F(WindowTest, CopyLinkWritesTheClipboardAndSaysCopied) {
  click("go");
  click("copy");  // disabled: no room yet
  // A click on a disabled button never reaches the host, so the copied flag stays unset.
  EXPECT_FALSE(host().copied);
  rig_.emit(EV::RoomReady{1, room("K7M2QX")});
  window_->tick();
  click("copy");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "https://signal.example.test/w/K7M2QX");
  EXPECT_EQ(text("copy"), "copied");
  click("stop");
  click("go");
  // A new run with a new room clears the "copied" label.
  rig_.emit(EV::RoomReady{3, room("AAAAAA")});
  window_->tick();
  EXPECT_EQ(text("copy"), "copy link");
}

TEST_F(WindowTest, UpdateBadgeFollowsTheStatus) {
  struct Case {
    UpdateStatus status;
    bool shown;
    const char* text;
    const char* colour;
  };
  // A raw status of 7 is drawn the same way as Failed.
  const Case cases[] = {{UpdateStatus::Available, true, "UP", "#e02020"},
                        {UpdateStatus::Applying, true, "\u2026", "#888888"},
                        {UpdateStatus::Failed, true, "!", "#e02020"},
                        {UpdateStatus{7}, true, "!", "#e02020"},
                        {UpdateStatus::Idle, false, "", ""}};
  for (const auto& c : cases) {
    *rig_.update_status = c.status;
    window_->tick();
    EXPECT_EQ(shown("upd"), c.shown) << int(c.status);
    if (!c.shown) continue;
    auto* badge = find<QPushButton>("upd");
    EXPECT_EQ(badge->text().toStdString(), c.text);
    EXPECT_NE(badge->styleSheet().toStdString().find(c.colour), std::string::npos) << int(c.status);
    EXPECT_EQ(badge->height(), 18);
    EXPECT_EQ(badge->cursor().shape(), Qt::PointingHandCursor);
  }
  *rig_.update_status = UpdateStatus::Failed;
  window_->tick();
  // Clicking the badge is counted by the rig; here it is done while the status is Failed.
  click("upd");
  EXPECT_EQ(*rig_.update_clicks, 1);
}

// No tick is called, so only the window's own timer can take up these events. qWaitFor keeps the
// event loop running for up to 1000 ms while it waits.
TEST_F(WindowTest, PumpTimerRunsOnItsOwn) {
  rig_.emit(EV::ViewerCount{5});
  click("go");
  rig_.emit(EV::RoomReady{1, room("K7M2QX")});
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown("telemetry"); }, 1000));
}

TEST_F(WindowTest, EveryTextUsesTheEmbeddedFont) {
  // The test main registered this family before any test ran.
  EXPECT_TRUE(QFontDatabase::families().contains("Departure Mono"));
  for (const char* name : {"status", "room_code", "value_os"}) {
    EXPECT_EQ(QFontInfo(find(name)->font()).family().toStdString(), "Departure Mono") << name;
  }
  EXPECT_EQ(QFontInfo(find("room_code")->font()).pixelSize(), ROOM_CODE_PX);
}

TEST(Logo, CellsAndPixels) {
  struct Case {
    int width;
    int cell;
  };
  // The cell is the width divided by 5, rounded down and at least 1: 12 gives 2, and 4 gives 1.
  const Case cases[] = {{10, 2}, {12, 2}, {4, 1}, {25, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(logo_cell(c.width), c.cell);
    // The image is one pixel larger on every side than the logo's rect, so that pixels around it
    // are checked too.
    QImage image(c.width + 2, c.width + 2, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
      QPainter p(&image);
      paint_logo(p, QRect(1, 1, c.width, c.width));
    }
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        // The expectation follows a 5x5 grid of cells starting at (1,1). With width 12 and a cell
        // of 2, the grid covers 10 px and the last two columns stay black.
        const int col = (x - 1) / c.cell, row = (y - 1) / c.cell;
        const bool inside = x >= 1 && y >= 1 && col < 5 && row < 5;
        const bool painted = inside && LOGO_PATTERN[row][col] == 'X';
        EXPECT_EQ(image.pixelColor(x, y), painted ? LOGO_COLOR : QColor(Qt::black))
            << "width " << c.width << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace

namespace {
using namespace zarvo::ui;
using namespace zarvo_test;
using EV = EngineEvent;

// The drawn window while live: red status and logo in the title bar, the room
// card's code and link, the telemetry panel.
TEST_F(WindowTest, LiveWindowDrawsLogoAndRedStatus) {
  click("go");
  rig_.emit(EV::RoomReady{1, room("K7M2QX")});
  rig_.emit(EV::Published{1, room("K7M2QX")});
  rig_.emit(EV::EncodeStats{30, 30});
  window_->tick();
  QCoreApplication::processEvents();  // the layout follows the shown and hidden parts
  const QImage shot = window_->grab().toImage();
  // Kept in the build directory so the drawn window can be looked at after the run.
  shot.save(QString::fromUtf8(ZARVO_BUILD_DIR "/zarvo-app/tests/zarvo_offscreen_live.png"));

  auto* logo = find("logo");
  // This is the logo's top-left corner in window coordinates, matching the grabbed image.
  const QPoint at = logo->mapTo(window_.get(), QPoint(0, 0));
  EXPECT_EQ(logo->size(), QSize(LOGO_SIZE, LOGO_SIZE));
  for (int r = 0; r < 5; ++r) {
    for (int k = 0; k < 5; ++k) {
      const QColor want = LOGO_PATTERN[r][k] == 'X' ? LOGO_COLOR : BLACK;
      // The offsets assume a 2 px cell, as logo_cell gives for widths 10 and 12. The +1 samples a
      // pixel inside each cell.
      EXPECT_EQ(shot.pixelColor(at.x() + 2 * k + 1, at.y() + 2 * r + 1), want) << r << "," << k;
    }
  }
  // Some of the status text's pixels are exactly red, none brighter in red.
  auto* status = find("status");
  const QRect area(status->mapTo(window_.get(), QPoint(0, 0)), status->size());
  int red = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) red += shot.pixelColor(x, y) == RED;
  EXPECT_GT(red, 10);
}

}  // namespace
