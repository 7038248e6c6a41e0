#pragma once
// The Zarvo program itself on a private X server run by a window manager
// (openbox), started from a fresh bundle Zarvo.app/Contents/MacOS with its
// helpers and its own HOME; what the X tests of the program share: finding
// its window, screenshots, clicks and keys through xdotool, quitting.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <gtest/gtest.h>

#include "zarvo_core/process.hpp"
#include "zarvo_test/proc.hpp"
#include "zarvo_test/sanitizer_env.hpp"
#include "zarvo_test/xvfb.hpp"

// Xlib's macros (Status, None, Bool, ...) clash with Qt's names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zarvo_app_test {
namespace fs = std::filesystem;
namespace process = zarvo_core::process;
using namespace std::chrono_literals;

inline constexpr int W = 480;
inline constexpr int H = 478;
inline constexpr std::uint32_t BLACK = 0x000000, PANEL = 0x111111, LINE = 0x2A2A2A, DIM = 0x666666, MID = 0x888888;

inline bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll = 50ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(poll);
  }
  return ok();
}

inline std::string read_all(int fd) {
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
    if (app_) end_with_helpers(*app_);
    if (wm_) (void)wm_->kill(), (void)wm_->wait();
    if (display_) XCloseDisplay(display_);
    xvfb_.reset();
    fs::remove_all(root_);
  }

  // Kills the program and everything it started (ffmpeg, the audio helper),
  // also when a test failed while it streamed; waits until all are gone. The
  // program is stopped first, so that none of its children is reaped and its
  // pid reused between listing and killing.
  static void end_with_helpers(process::Child& program);

  std::optional<process::Child> spawn(const std::string& program, std::vector<std::string> args,
                                      process::Stdio err = process::Stdio::null()) {
    process::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    std::vector<std::string> env = {"DISPLAY=" + xvfb_->display(), "HOME=" + home_.string(),
                                    "XDG_RUNTIME_DIR=" + runtime_.string(), "USER=tester", "ZARVO_TESTSRC=1",
                                    // The update check stays on loopback: nothing listens on port 9.
                                    "ZARVO_UPDATE_URL=http://127.0.0.1:9/updates/latest.json",
                                    // Marks the program and whatever it starts as this build's tests'
                                    // (scripts/lib/leftover_processes.py looks for it).
                                    std::string("ZARVO_BUILD_DIR=") + ZARVO_BUILD_DIR};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    // The sanitizer build's program keeps the test's sanitizer settings (suppressions, symbolizer).
    const auto sanitizers = zarvo_test::sanitizer_env();
    env.insert(env.end(), sanitizers.begin(), sanitizers.end());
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

  // Runs xdotool on this display with these arguments; true when it succeeded.
  bool xdotool(std::vector<std::string> args) {
    auto child = spawn("xdotool", std::move(args));
    if (!child) return false;
    const auto status = child->wait();
    return status && status->success();
  }

  // A left click at a point of the window (window coordinates).
  bool click(QPoint at) {
    return xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(at.x()), std::to_string(at.y()),
                    "click", "1"});
  }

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

// The buttons' centres in window coordinates, by "<state>.<id>" (for example
// "idle.go", "live.stop"), as zarvo-window-layout computes them from the same
// layout offscreen.
inline std::map<std::string, QPoint> button_centres() {
  std::map<std::string, QPoint> out;
  process::Command cmd;
  cmd.program = (fs::path(ZARVO_BUILD_DIR) / "zarvo-app/tests/zarvo-window-layout").string();
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::piped();
  cmd.err = process::Stdio::inherit();
  auto child = process::Child::spawn(std::move(cmd));
  if (!child) return out;
  auto out_fd = child->take_stdout();
  std::istringstream lines(read_all(out_fd.get()));
  (void)child->wait();
  std::string state, name;
  int x = 0, y = 0;
  while (lines >> state >> name >> x >> y) out[state + "." + name] = QPoint(x, y);
  return out;
}

using zarvo_test::proc::descendants;

// Whether a process runs (a zombie has ended: it only waits for its reaper).
inline bool running(pid_t pid) {
  const auto s = zarvo_test::proc::stat(pid);
  return s && s->state != 'Z';
}

// The name of a process (its comm), or "" when it is gone.
inline std::string process_name(pid_t pid) {
  const auto s = zarvo_test::proc::stat(pid);
  return s ? s->name : "";
}

inline std::uint32_t rgb(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

// Colours down one column, with run lengths: {colour, rows}.
inline std::vector<std::pair<std::uint32_t, int>> runs(const QImage& img, int x, int y0, int y1) {
  std::vector<std::pair<std::uint32_t, int>> out;
  for (int y = y0; y < y1; ++y) {
    const auto c = rgb(img, x, y);
    if (out.empty() || out.back().first != c) out.push_back({c, 0});
    ++out.back().second;
  }
  return out;
}

// The brightest pixel of a region, and whether every pixel there is grey.
inline std::pair<std::uint32_t, bool> brightest(const QImage& img, QRect r) {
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

inline void ZarvoOnX::end_with_helpers(process::Child& program) {
  if (auto ended = program.try_wait(); ended && *ended) return;
  ::kill(program.pid(), SIGSTOP);
  const std::vector<pid_t> helpers = descendants(program.pid());
  for (const pid_t p : helpers) ::kill(p, SIGKILL);
  (void)program.kill();
  (void)program.wait();
  // Orphans now, reaped by init: gone once none of them runs.
  EXPECT_TRUE(wait_until([&] { return std::none_of(helpers.begin(), helpers.end(), running); }, 10s))
      << "a process the program started outlived it";
}

// Presses keys (xdotool names) in the focused window and waits for the program's end.
inline std::optional<process::ExitStatus> ZarvoOnX::quit_with(const char* keys) {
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


}  // namespace zarvo_app_test
