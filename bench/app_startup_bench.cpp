// Start-up to window shown: the Zarvo program started on a private X server
// until its window is mapped (the server's MapNotify), in milliseconds; the
// median of the repetitions is the figure. References in the same run: a bare
// Qt program that maps one empty window of the same size (this program again,
// with --bare-window), and the media probe alone, which start-up waits for
// before the window opens.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QWidget>
#include <benchmark/benchmark.h>

#include "zarvo_core/process.hpp"
#include "zarvo_media/probe.hpp"
#include "zarvo_test/temp_dir.hpp"
#include "zarvo_test/xvfb.hpp"

// Xlib's macros clash with Qt's names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {
namespace fs = std::filesystem;
namespace process = zarvo_core::process;
using Clock = std::chrono::steady_clock;

// Repetitions per case: start-up takes a few hundred ms, so 15 keep a run short
// and the median steady.
constexpr int REPETITIONS = 15;
// A start that shows no window within this is a failure, not a figure.
constexpr std::chrono::seconds WINDOW_LIMIT{30};

// One X server and one copy of the program's bundle for the whole run.
struct Rig {
  Rig() {
    zarvo_test::Xvfb::Options options;
    options.width = 1280;
    options.height = 800;
    auto x = zarvo_test::Xvfb::start(options);
    if (!x) throw std::runtime_error(x.error());
    xvfb.emplace(std::move(*x));
    display = XOpenDisplay(xvfb->display().c_str());
    if (display == nullptr) throw std::runtime_error("XOpenDisplay");
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    pid_atom = XInternAtom(display, "_NET_WM_PID", False);

    // The program writes its log beside itself: a copy keeps the build's log clean.
    const fs::path built = fs::path(ZARVO_BUILD_DIR) / "zarvo-app";
    for (const char* f : {"Zarvo", "libzarvo_sck.so", "zarvo-sck-audio"}) fs::copy_file(built / f, dir / f);
    fs::create_directories(dir / "home");
  }
  ~Rig() {
    if (display) XCloseDisplay(display);
  }

  std::vector<std::string> env() const {
    std::vector<std::string> e = {"DISPLAY=" + xvfb->display(), "HOME=" + (dir / "home").string(), "USER=bench",
                                  // The update check stays on loopback: nothing listens on port 9.
                                  "ZARVO_UPDATE_URL=http://127.0.0.1:9/updates/latest.json"};
    if (const char* path = std::getenv("PATH")) e.push_back(std::string("PATH=") + path);
    return e;
  }

  std::optional<long> window_pid(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) !=
            Success ||
        data == nullptr)
      return std::nullopt;
    const long pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
  }

  // Starts the program and returns the time until a window of its process is mapped.
  Clock::duration start_until_mapped(const std::string& program, std::vector<std::string> args) {
    XSync(display, True);  // drop events of earlier starts
    process::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.env = env();
    cmd.in = process::Stdio::null();
    cmd.out = process::Stdio::null();
    cmd.err = process::Stdio::null();
    const auto t0 = Clock::now();
    auto child = process::Child::spawn(std::move(cmd));
    if (!child) throw std::runtime_error("spawn " + program);
    const long pid = child->pid();
    std::optional<Clock::duration> shown;
    while (!shown && Clock::now() - t0 < WINDOW_LIMIT) {
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == MapNotify && window_pid(e.xmap.window) == pid) shown = Clock::now() - t0;
      }
      if (!shown) ::usleep(200);
    }
    (void)child->kill();
    (void)child->wait();
    if (!shown) throw std::runtime_error(program + " showed no window");
    return *shown;
  }

  zarvo_test::TempDir dir{"zarvo-startup-bench"};
  std::optional<zarvo_test::Xvfb> xvfb;
  Display* display = nullptr;
  Atom pid_atom = 0;
};

Rig& rig() {
  static Rig r;
  return r;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

void run_case(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  try {
    for (auto _ : state) {
      const auto took = rig().start_until_mapped(program, args);
      state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_StartupToWindowShown(benchmark::State& state) {
  run_case(state, (rig().dir / "Zarvo").string(), {});
}
BENCHMARK(BM_StartupToWindowShown)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);

void BM_BareQtWindowReference(benchmark::State& state) { run_case(state, self_path(), {"--bare-window"}); }
BENCHMARK(BM_BareQtWindowReference)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);

// The probe's ffmpeg listings, which the program runs before its window opens.
void BM_MediaProbe(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zarvo_media::probe::probe());
}
BENCHMARK(BM_MediaProbe)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true);

// The reference program: one empty window of the program's size, nothing else.
int bare_window(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setFixedSize(480, 478);
  window.show();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare-window") == 0) return bare_window(1, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
