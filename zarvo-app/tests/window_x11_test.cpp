// The Zarvo program itself on a private X server with a window manager: the
// bundle layout, the log file, the window's size and colours, and quitting.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <QImage>
#include <gtest/gtest.h>

#include "zarvo_core/process.hpp"
#include "zarvo_test/xvfb.hpp"

// Xlib's macros (Status, None, Bool, ...) clash with Qt's names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
namespace fs = std::filesystem;
namespace process = zarvo_core::process;
using namespace std::chrono_literals;

constexpr int W = 480;
constexpr int H = 478;
constexpr std::uint32_t BLACK = 0x000000, PANEL = 0x111111, LINE = 0x2A2A2A, DIM = 0x666666, MID = 0x888888;

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A fresh bundle Zarvo.app/Contents/MacOS with the program and its helpers,
// a HOME, and the program started there on an X server run by openbox.
class ZarvoOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    zarvo_test::Xvfb::Options options;
    options.width = 1280;
    options.height = 800;
    auto x = zarvo_test::Xvfb::start(options);
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::make_unique<zarvo_test::Xvfb>(std::move(*x));

    root_ = fs::temp_directory_path() / ("zarvo-x11-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    bundle_ = root_ / "Zarvo.app/Contents/MacOS";
    home_ = root_ / "home";
    runtime_ = root_ / "run";
    fs::create_directories(bundle_);
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    const fs::path built = fs::path(ZARVO_BUILD_DIR) / "zarvo-app";
    for (const char* f : {"Zarvo", "libzarvo_sck.so", "zarvo-sck-audio"}) {
      fs::copy_file(built / f, bundle_ / f);
    }

    wm_ = spawn("openbox", {"--sm-disable"});
    display_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(display_, nullptr);
    // openbox owns the screen's WM selection once it runs.
    const Atom wm_sel = XInternAtom(display_, "WM_S0", False);
    ASSERT_TRUE(wait_until([&] { return XGetSelectionOwner(display_, wm_sel) != None; }, 10s));

    app_ = spawn((bundle_ / "Zarvo").string(), {}, process::Stdio::piped());
    app_err_ = app_->take_stderr();
    ASSERT_TRUE(wait_until([&] { return (window_ = find_window(app_->pid())) != 0; }, 30s))
        << "no window of the program";
  }

  void TearDown() override {
    if (app_) (void)app_->kill(), (void)app_->wait();
    if (wm_) (void)wm_->kill(), (void)wm_->wait();
    if (display_) XCloseDisplay(display_);
    xvfb_.reset();
    fs::remove_all(root_);
  }

  std::optional<process::Child> spawn(const std::string& program, std::vector<std::string> args,
                                      process::Stdio err = process::Stdio::null()) {
    process::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    std::vector<std::string> env = {"DISPLAY=" + xvfb_->display(), "HOME=" + home_.string(),
                                    "XDG_RUNTIME_DIR=" + runtime_.string(), "USER=tester", "ZARVO_TESTSRC=1",
                                    // The update check stays on loopback: nothing listens on port 9.
                                    "ZARVO_UPDATE_URL=http://127.0.0.1:9/updates/latest.json"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    cmd.env = env;
    cmd.in = process::Stdio::null();
    cmd.out = process::Stdio::null();
    cmd.err = std::move(err);
    auto child = process::Child::spawn(std::move(cmd));
    EXPECT_TRUE(child) << program;
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  // The mapped client window whose _NET_WM_PID is `pid`, below any frame.
  Window find_window(pid_t pid) {
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    std::function<Window(Window)> walk = [&](Window w) -> Window {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
              Success &&
          data) {
        const long got = *reinterpret_cast<long*>(data);
        XFree(data);
        XWindowAttributes a;
        if (got == pid && XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable && a.width > 1) return w;
      }
      Window root, parent, *kids = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display_, w, &root, &parent, &kids, &count)) return 0;
      Window found = 0;
      for (unsigned int i = 0; i < count && !found; ++i) found = walk(kids[i]);
      if (kids) XFree(kids);
      return found;
    };
    return walk(DefaultRootWindow(display_));
  }

  std::optional<process::ExitStatus> quit_with(const char* keys);

  QSize window_size() {
    XWindowAttributes a;
    XGetWindowAttributes(display_, window_, &a);
    return {a.width, a.height};
  }

  // The window's pixels as the screen shows them, 0xRRGGBB.
  QImage screenshot() {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    XImage* img = XGetImage(display_, DefaultRootWindow(display_), x, y, W, H, AllPlanes, ZPixmap);
    QImage out(W, H, QImage::Format_RGB32);
    for (int j = 0; j < H; ++j)
      for (int i = 0; i < W; ++i) out.setPixel(i, j, static_cast<QRgb>(XGetPixel(img, i, j) & 0xFFFFFF));
    XDestroyImage(img);
    return out;
  }

  std::vector<std::string> extra_env_;
  std::unique_ptr<zarvo_test::Xvfb> xvfb_;
  fs::path root_, bundle_, home_, runtime_;
  std::optional<process::Child> wm_, app_;
  process::UniqueFd app_err_;
  Display* display_ = nullptr;
  Window window_ = 0;
};

std::uint32_t rgb(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

// Colours down one column, with run lengths: {colour, rows}.
std::vector<std::pair<std::uint32_t, int>> runs(const QImage& img, int x, int y0, int y1) {
  std::vector<std::pair<std::uint32_t, int>> out;
  for (int y = y0; y < y1; ++y) {
    const auto c = rgb(img, x, y);
    if (out.empty() || out.back().first != c) out.push_back({c, 0});
    ++out.back().second;
  }
  return out;
}

// The brightest pixel of a region, and whether every pixel there is grey.
std::pair<std::uint32_t, bool> brightest(const QImage& img, QRect r) {
  std::uint32_t best = 0;
  bool grey = true;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const auto c = rgb(img, x, y);
      grey = grey && ((c >> 16) & 0xFF) == (c & 0xFF) && ((c >> 8) & 0xFF) == (c & 0xFF);
      best = std::max(best, c);
    }
  return {best, grey};
}

TEST_F(ZarvoOnX, WindowIsFixedAt480By478) {
  EXPECT_EQ(window_size(), QSize(W, H));
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display_, window_, &hints, &supplied));
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(QSize(hints.min_width, hints.min_height), QSize(W, H));
  EXPECT_EQ(QSize(hints.max_width, hints.max_height), QSize(W, H));

  // Centred on the 1280 x 800 screen (the frame's title bar moves it down a little).
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  EXPECT_EQ(x + W / 2, 640 + 1);  // openbox's 1 px frame border
  EXPECT_NEAR(y + H / 2, 400, 30);

  XResizeWindow(display_, window_, 800, 600);
  XSync(display_, False);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(window_size(), QSize(W, H));
}

TEST_F(ZarvoOnX, ScreenshotHasTheWindowsColours) {
  QImage shot;
  ASSERT_TRUE(wait_until([&] { return rgb(shot = screenshot(), 240, 33) == LINE; }, 10s)) << "not drawn";
  const fs::path saved = fs::path(ZARVO_BUILD_DIR) / "zarvo-app/tests/zarvo_x11_idle.png";
  shot.save(QString::fromStdString(saved.string()));
  SCOPED_TRACE("screenshot: " + saved.string());

  // Title bar: black with a line below it.
  EXPECT_EQ(rgb(shot, 250, 4), BLACK);
  EXPECT_EQ(rgb(shot, 2, 33), LINE);
  // Down the body at x = 20 (inside the cards' padding): body, settings card,
  // gap, machine panel, body.
  const auto column = runs(shot, 20, 34, H);
  const std::vector<std::uint32_t> colours = {BLACK, LINE, PANEL, LINE, BLACK, LINE, PANEL, LINE, BLACK};
  ASSERT_EQ(column.size(), colours.size());
  for (std::size_t i = 0; i < colours.size(); ++i) EXPECT_EQ(column[i].first, colours[i]) << i;
  EXPECT_EQ(column[0].second, 16);  // body padding
  EXPECT_EQ(column[4].second, 12);  // gap between card and panel
  EXPECT_GE(column[8].second, 16);  // everything fits above the bottom padding
  // Card edges left and right.
  const int card_y = 34 + 16 + 5;
  EXPECT_EQ(rgb(shot, 15, card_y), BLACK);
  EXPECT_EQ(rgb(shot, 16, card_y), LINE);
  EXPECT_EQ(rgb(shot, 17, card_y), PANEL);
  EXPECT_EQ(rgb(shot, W - 17, card_y), LINE);
  // "start live" is a full-width light button inside the card.
  bool button = false;
  for (int y = 50; y < 300 && !button; ++y) {
    int light = 0;
    for (int x = 17; x < W - 17; ++x) light += rgb(shot, x, y) == 0xE8E8E8;
    button = light >= 400;
  }
  EXPECT_TRUE(button);
  // Title "ZARVO" in mid grey, status "IDLE" in dim grey.
  const auto title = brightest(shot, QRect(80, 0, 120, 33));
  EXPECT_EQ(title.first, MID);
  EXPECT_TRUE(title.second);
  const auto status = brightest(shot, QRect(360, 0, 120, 33));
  EXPECT_EQ(status.first, DIM);
  EXPECT_TRUE(status.second);
}

// Presses keys (xdotool names) in the focused window and waits for the program's end.
std::optional<process::ExitStatus> ZarvoOnX::quit_with(const char* keys) {
  // The window has the focus under the window manager; the keys go there.
  auto key = spawn("xdotool", {"key", "--clearmodifiers", keys});
  if (!key) return std::nullopt;
  (void)key->wait();
  std::optional<process::ExitStatus> status;
  wait_until(
      [&] {
        auto s = app_->try_wait();
        if (s && *s) status = **s;
        return status.has_value();
      },
      10s);
  return status;
}

TEST_F(ZarvoOnX, LogsIntoTheBundleLogAndQuitsOnCtrlQ) {
  const auto status = quit_with("ctrl+q");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << process::to_string(*status);

  const fs::path log = home_ / "Library/Logs/Zarvo/zarvo.log";
  EXPECT_EQ(read_all(app_err_.get()), "zarvo log " + log.string() + "\n");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::regex start{R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  zarvo\] zarvo start exe=Some\(")" +
                         (bundle_ / "Zarvo").string() + R"("\) cwd=Some\("[^"]*"\)\n)"};
  EXPECT_TRUE(std::regex_search(text.str(), start)) << text.str();
}

// "cmd-q": the Command key is the Super key here.
TEST_F(ZarvoOnX, QuitsOnSuperQ) {
  const auto status = quit_with("super+q");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

class ZarvoOnXWarnOnly : public ZarvoOnX {
 protected:
  void SetUp() override {
    extra_env_ = {"SPDLOG_LEVEL=warn"};
    ZarvoOnX::SetUp();
  }
};

TEST_F(ZarvoOnXWarnOnly, StartLineIsAnInfoRecord) {
  const fs::path log = home_ / "Library/Logs/Zarvo/zarvo.log";
  EXPECT_TRUE(fs::exists(log));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("zarvo start"), std::string::npos) << text.str();
}

}  // namespace
