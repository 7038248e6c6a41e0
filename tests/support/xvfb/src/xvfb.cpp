/*
 * Runs a private Xvfb server for a test and paints its root window. start spawns the server with
 * its display number written to a stdout pipe, reads that number byte by byte up to a line feed
 * within 20 s, and wraps the child and ":N" in a State. fill opens one Xlib client on first use
 * and reuses it. Destroying or stopping the Xvfb closes that client, then ends the server.
 */
#include "zarvo_test/xvfb.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "zarvo_core/process.hpp"

namespace zarvo_test {

namespace process = zarvo_core::process;

// Held through unique_ptr, so a moved-from or stopped Xvfb has no State, and fill returns false
// for it.
struct Xvfb::State {
  process::Child child;
  std::string display;
  ::Display* painter = nullptr;  // our own client, opened on the first fill

  State(process::Child c, std::string d) : child(std::move(c)), display(std::move(d)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The painter is closed before the server is signalled, so its connection never outlives the
  // server.
  ~State() {
    if (painter) XCloseDisplay(painter);
    if (child.pid() > 0) {
      ::kill(child.pid(), SIGTERM);  // a clean end removes the server's lock file and socket
      (void)child.wait();
    }
  }
};

Xvfb::Xvfb(std::unique_ptr<State> s) : s_(std::move(s)) {}
Xvfb::Xvfb(Xvfb&&) noexcept = default;
Xvfb& Xvfb::operator=(Xvfb&&) noexcept = default;
Xvfb::~Xvfb() = default;

std::expected<Xvfb, std::string> Xvfb::start(Options o) {
  process::Command cmd;
  cmd.program = "Xvfb";
  // "-displayfd 1" makes the server write its display number to its own fd 1, which is the pipe
  // read below.
  cmd.args = {"-displayfd", "1",  "-nolisten", "tcp",     "-noreset", "-br",
              "-screen",    "0",  std::to_string(o.width) + "x" + std::to_string(o.height) + "x" + std::to_string(o.depth)};
  cmd.args.insert(cmd.args.end(), o.extra_args.begin(), o.extra_args.end());
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::piped();
  cmd.err = process::Stdio::null();
  auto child = process::Child::spawn(std::move(cmd));
  if (!child) return std::unexpected(process::to_string(child.error()));
  process::UniqueFd out = child->take_stdout();

  // The server writes its display number and a line feed once it is ready.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("Xvfb did not report a display within 20 s");
    pollfd p{out.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timeout (r == 0) loops back to the deadline check, which then returns the 20 s error.
    if (r <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(out.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the pipe hit end of file before a line feed arrived.
    if (n <= 0) return std::unexpected("Xvfb ended before reporting a display");
    if (c == '\n') break;
    number.push_back(c);
  }
  // A report of "99" followed by a line feed gives the display ":99".
  auto s = std::make_unique<State>(std::move(*child), ":" + number);
  return Xvfb(std::move(s));
}

const std::string& Xvfb::display() const { return s_->display; }

bool Xvfb::fill(int x, int y, int width, int height, std::uint32_t rgb) {
  const Fill rect{x, y, width, height, rgb};
  return fill(std::span<const Fill>(&rect, 1));
}

bool Xvfb::fill(std::span<const Fill> rects) {
  if (!s_) return false;
  if (!s_->painter) {
    s_->painter = XOpenDisplay(s_->display.c_str());
    if (!s_->painter) return false;
  }
  ::Display* d = s_->painter;
  const int screen = DefaultScreen(d);
  // A graphics context is made for each call and freed after the loop.
  GC gc = XCreateGC(d, RootWindow(d, screen), 0, nullptr);
  for (const Fill& r : rects) {
    XSetForeground(d, gc, r.rgb);  // TrueColor 24/32: the pixel value is 0xRRGGBB
    XFillRectangle(d, RootWindow(d, screen), gc, r.x, r.y, static_cast<unsigned>(r.width),
                   static_cast<unsigned>(r.height));
  }
  XFreeGC(d, gc);
  // XSync waits until the server has handled every queued fill.
  XSync(d, False);
  return true;
}

// Afterwards fill returns false.
void Xvfb::stop() { s_.reset(); }

}  // namespace zarvo_test
