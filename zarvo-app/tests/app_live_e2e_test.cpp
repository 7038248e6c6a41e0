// The Zarvo program going live for real: its engine against the stand-in
// signaling service on loopback, ffmpeg's test picture, the audio helper on a
// private PulseAudio, the window driven through X by clicks and keys, and a
// headless Chromium watching through the watch link.
#include <regex>

#include <QClipboard>
#include <QGuiApplication>

#include "chromium_viewer.hpp"
#include "zarvo_test/pulse_server.hpp"
#include "zarvo_test/signal_service.hpp"
// Brings Xlib, whose macros clash with the headers above: it comes last.
#include "zarvo_on_x.hpp"

namespace {
using namespace zarvo_app_test;

// "start live" is TEXT, and HOVER while the pointer is on it (as it is
// after a click on it, until the settings card goes).
constexpr std::uint32_t RED = 0xE02020, TEXT = 0xE8E8E8, HOVER = 0xC8C8C8;
// Joining the room and ffmpeg's first frames take a second or two here.
constexpr auto LIVE_LIMIT = 30s;
// The engine's teardown ends its children within its 2 s shutdown wait.
constexpr auto CHILDREN_LIMIT = 10s;
// Chromium's start, the page's join, the host's offer, ICE on loopback, frames.
constexpr auto WATCH_LIMIT = 60s;
// The window's first frame, once it exists.
constexpr auto SETTINGS_LIMIT = 30s;

// Everything runs on this machine: no STUN server to ask.
zarvo_test::ServiceOptions loopback_only() {
  zarvo_test::ServiceOptions o;
  o.ice_json = R"({"ice_servers":[]})";
  return o;
}

class ZarvoLive : public ZarvoOnX {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.running());
    extra_env_ = {"ZARVO_SIGNAL_URL=" + service_.url()};
    for (auto& v : pulse_.client_env())
      if (v.starts_with("PULSE_SERVER=")) extra_env_.push_back(v);
    centres_ = button_centres();
    ASSERT_TRUE(centres_.contains("idle.go") && centres_.contains("live.stop") && centres_.contains("live.copy"))
        << "zarvo-window-layout printed no buttons";
    ZarvoOnX::SetUp();
    if (HasFatalFailure()) return;
    // The window exists before it is drawn. Until then a click may land on no
    // window at all, and an undrawn window passes for one that has left the
    // settings card: the tests' first click waits for that card.
    ASSERT_TRUE(wait_until([&] { return shows_settings(); }, SETTINGS_LIMIT)) << "the settings card is not drawn";
  }

  // The status in the title bar is red only while live.
  bool shows_live() {
    const QImage shot = screenshot();
    for (int y = 8; y < 26; ++y)
      for (int x = W - 120; x < W; ++x)
        if (rgb(shot, x, y) == RED) return true;
    return false;
  }

  // The settings card's full-width "start live" button is back.
  bool shows_settings() { return row_is_light(centres_.at("idle.go").y()); }

  // Whether the window's row `y` is mostly the light grey of "start live",
  // with the pointer on it or not (the settings card is drawn). One row:
  // cheap enough to poll every ms.
  bool row_is_light(int y) {
    int x0 = 0, y0 = 0;
    Window child;
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &x0, &y0, &child);
    XImage* img = XGetImage(display_, DefaultRootWindow(display_), x0, y0 + y, W, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    int light = 0;
    for (int x = 0; x < W; ++x) {
      const auto pixel = XGetPixel(img, x, 0) & 0xFFFFFF;
      light += pixel == TEXT || pixel == HOVER;
    }
    XDestroyImage(img);
    return light >= W / 2;
  }

  // The room the host joined last, once the service has seen it join one.
  std::optional<std::string> hosted_room() {
    std::optional<std::string> last;
    for (const auto& request : service_.log().requests) {
      static const std::regex room{R"(/rooms/([0-9A-Z]{6})/ws)"};
      std::smatch m;
      if (std::regex_search(request.target, m, room)) last = m[1].str();
    }
    return last;
  }

  std::string link_of(const std::string& room) const {
    return "http://127.0.0.1:" + std::to_string(service_.port()) + "/w/" + room;
  }

  // Clicks "start live" and waits for LIVE; the program's children while live.
  std::vector<pid_t> go_live() {
    EXPECT_TRUE(click(centres_.at("idle.go")));
    EXPECT_TRUE(wait_until([&] { return shows_live(); }, LIVE_LIMIT)) << "not LIVE within the limit";
    return descendants(app_->pid());
  }

  // The clipboard of the test's X display, read through Qt (an X client of
  // that display, made at the first read and ended before the display).
  std::string clipboard_text() {
    if (!qt_) {
      qt_args_ = {"zarvo_app_live_e2e_test", "-platform", "xcb", "-display", xvfb_->display()};
      for (auto& a : qt_args_) qt_argv_.push_back(a.data());
      qt_argv_.push_back(nullptr);
      qt_argc_ = static_cast<int>(qt_args_.size());
      qt_ = std::make_unique<QGuiApplication>(qt_argc_, qt_argv_.data());
    }
    return QGuiApplication::clipboard()->text().toStdString();
  }

  void TearDown() override {
    qt_.reset();
    ZarvoOnX::TearDown();
  }

  std::vector<std::string> qt_args_;
  std::vector<char*> qt_argv_;
  int qt_argc_ = 0;
  std::unique_ptr<QGuiApplication> qt_;
  zarvo_test::SignalService service_{loopback_only()};
  zarvo_test::PulseServer pulse_;
  std::map<std::string, QPoint> centres_;
};

TEST_F(ZarvoLive, StartLiveCopyLinkWatchStopAndQuit) {
  const auto children = go_live();
  const auto room = hosted_room();
  ASSERT_TRUE(room) << "the host joined no room";
  ASSERT_FALSE(children.empty()) << "live without ffmpeg";
  std::vector<std::string> names;
  for (const pid_t p : children) names.push_back(process_name(p));
  EXPECT_NE(std::find(names.begin(), names.end(), "ffmpeg"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "zarvo-sck-audio"), names.end());
  screenshot().save(QString::fromStdString(ZARVO_BUILD_DIR "/zarvo-app/tests/zarvo_x11_live.png"));

  // "copy link": the clipboard holds the watch link of the host's room.
  const std::string link = link_of(*room);
  ASSERT_TRUE(click(centres_.at("live.copy")));
  std::string copied;
  EXPECT_TRUE(wait_until([&] { return (copied = clipboard_text()) == link; }, 5s))
      << "clipboard: \"" << copied << "\", link " << link;

  // A browser on the link: the watch page joins the room, the host calls it,
  // and it decodes the host's H.264.
  zarvo_rtc::webrtc::testing::ChromiumViewer chromium;
  ASSERT_TRUE(chromium.error().empty()) << chromium.error();
  ASSERT_TRUE(chromium.open(link)) << chromium.error();
  const auto page = [&](const char* id) { return chromium.text(id).value_or("<" + chromium.error() + ">"); };
  EXPECT_TRUE(wait_until([&] { return std::atoi(page("frames").c_str()) > 0; }, WATCH_LIMIT))
      << "frames " << page("frames") << ", state " << page("state") << ": " << page("status");
  EXPECT_EQ(page("codec"), "H264");
  EXPECT_EQ(page("room"), *room);

  // "stop": back to the settings card, and the engine's children end.
  ASSERT_TRUE(click(centres_.at("live.stop")));
  EXPECT_TRUE(wait_until([&] { return !shows_live() && shows_settings(); }, 5s)) << "not IDLE after stop";
  EXPECT_TRUE(wait_until([&] { return descendants(app_->pid()).empty(); }, CHILDREN_LIMIT))
      << "children still running after stop";

  const auto status = quit_with("ctrl+q");
  ASSERT_TRUE(status) << "still running after Ctrl+Q";
  EXPECT_TRUE(status->success()) << process::to_string(*status);
}

// "start live", "cancel" and "start live" again as fast as the window follows
// (each click waits only for the card it needs to be drawn, a tick or two of
// the pump): the window follows the new session, live in the room the host
// joined last, and the first session's late events leave it so.
TEST_F(ZarvoLive, QuickCancelAndRestartFollowsTheNewSession) {
  const int go_row = centres_.at("idle.go").y();
  ASSERT_TRUE(click(centres_.at("idle.go")));
  ASSERT_TRUE(wait_until([&] { return !row_is_light(go_row); }, 5s, 1ms)) << "no room card after start";
  ASSERT_TRUE(click(centres_.at("starting.stop")));
  ASSERT_TRUE(wait_until([&] { return row_is_light(go_row); }, 5s, 1ms)) << "no settings card after cancel";
  ASSERT_TRUE(click(centres_.at("idle.go")));

  ASSERT_TRUE(wait_until([&] { return shows_live(); }, LIVE_LIMIT)) << "not LIVE after the restart";
  // Long enough for the first session's late events (its Ended among them).
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(shows_live()) << "the first session's end reset the window";
  const auto room = hosted_room();
  ASSERT_TRUE(room);
  ASSERT_TRUE(click(centres_.at("live.copy")));
  std::string copied;
  EXPECT_TRUE(wait_until([&] { return (copied = clipboard_text()) == link_of(*room); }, 5s))
      << "clipboard: \"" << copied << "\", the host's last room " << *room;
}

// Quitting while live: the engine's shutdown ends ffmpeg and the audio helper
// before the program exits with status 0.
TEST_F(ZarvoLive, CtrlQWhileLiveLeavesNothingBehind) {
  const auto children = go_live();
  ASSERT_FALSE(children.empty());
  const auto status = quit_with("ctrl+q");
  ASSERT_TRUE(status) << "still running after Ctrl+Q";
  EXPECT_TRUE(status->success()) << process::to_string(*status);
  for (const pid_t p : children) {
    EXPECT_TRUE(wait_until([&] { return !running(p); }, CHILDREN_LIMIT))
        << p << " (" << process_name(p) << ") outlived the program";
  }
}

}  // namespace
