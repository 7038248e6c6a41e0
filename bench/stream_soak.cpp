// stream_soak: a long stream with real viewers, measured from outside.
// Starts the stand-in service (zarvo-signal-dev), a private PulseAudio that
// plays a tone, the engine driver (zarvo-engine-drive, the test picture) and
// N headless Chromium viewers on the service's watch page, lets the stream
// run M minutes and prints, each minute, the driver's resident memory,
// threads, descriptors, children, the CPU it used per viewer-second and the
// slowest viewer's decoded frame rate. Passes when, from minute 2 on, memory
// grows by at most 2 MB a minute, threads and descriptors stay the same, and
// the last minute's CPU per viewer-second is within 20 % of minute 2's.
//
//   stream_soak [--viewers N] [--minutes M] [--no-audio] [--driver PATH]
//
// Exit status: 0 pass, 1 a figure out of bounds, 2 bad flags, 3 the setup failed.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chromium_viewer.hpp"
#include "zarvo_core/process.hpp"
#include "zarvo_test/proc.hpp"
#include "zarvo_test/pulse_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace process = zarvo_core::process;
using zarvo_rtc::webrtc::testing::ChromiumViewer;
using Clock = std::chrono::steady_clock;

// The pass rules.
constexpr int SETTLED_MINUTE = 2;
// From the settled minute on, RSS may grow by at most 2 MB per minute, averaged over the remaining
// minutes.
constexpr double MAX_GROWTH_MB_PER_MINUTE = 2.0;
// A fraction, not a percentage: 0.20 allows the last minute's CPU per viewer-second to differ from
// the settled minute's by 20 % either way.
constexpr double MAX_CPU_DRIFT = 0.20;

// Defaults for flags left out; driver defaults to the path in the ZARVO_ENGINE_DRIVE macro.
struct Options {
  int viewers = 3;
  int minutes = 10;
  bool audio = true;
  std::string driver = ZARVO_ENGINE_DRIVE;
};

// Returns nullopt for an unknown flag, a flag missing its value, or a number that is not a whole
// positive integer; e.g. "3x" fails because parsing stops before the end, and "0" fails the out >
// 0 test. A repeated flag overrides the earlier one.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  auto number = [](std::string_view text, int& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && out > 0;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Guards argv[i + 1] so a trailing flag without a value falls through to the error branch.
    const bool has_value = i + 1 < argc;
    if (arg == "--viewers" && has_value && number(argv[i + 1], o.viewers)) {
      ++i;
    } else if (arg == "--minutes" && has_value && number(argv[i + 1], o.minutes)) {
      ++i;
    } else if (arg == "--driver" && has_value) {
      o.driver = argv[++i];
    } else if (arg == "--no-audio") {
      o.audio = false;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// What /proc says about one process.
struct Sample {
  double rss_mb = 0;
  int threads = 0;
  int descriptors = 0;
  int children = 0;
  double cpu_seconds = 0;  // user + system, from its start
};

// Zero figures for a driver that has gone.
Sample sample(pid_t pid) {
  namespace proc = zarvo_test::proc;
  Sample s;
  // A process that has gone yields an empty stream, so every field stays zero.
  std::istringstream status(proc::read(pid, "status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    // VmRSS is given in kB and stod stops at the " kB" suffix, so "VmRSS:  204800 kB" gives 200
    // MB.
    if (line.starts_with("VmRSS:")) s.rss_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("Threads:")) s.threads = std::stoi(line.substr(8));
  }
  s.descriptors = static_cast<int>(proc::entries(pid, "fd").value_or(std::vector<std::string>{}).size());
  if (const auto stat = proc::stat(pid)) {
    // Converts clock ticks to seconds; at 100 ticks per second, 4500 ticks are 45 s.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    s.cpu_seconds = static_cast<double>(stat->user_ticks + stat->system_ticks) / tick;
  }
  s.children = static_cast<int>(proc::children(pid).size());
  return s;
}

// The driver's standard output: the room it published, faults it reported.
class DriverEvents {
 public:
  // fd_ is initialised before the reader thread starts in the body, and the thread reads until
  // read returns 0 or an error, that is, until the driver closes its standard output.
  explicit DriverEvents(process::UniqueFd out) : fd_(std::move(out)) {
    thread_ = std::thread([this] {
      std::string pending;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<std::size_t>(n));
        // Only complete lines are handed on; a partial line stays in pending until the rest of it
        // arrives.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          take(pending.substr(0, end));
          pending.erase(0, end + 1);
        }
      }
    });
  }
  // Joining blocks until the driver's output ends, so this object should be destroyed only after
  // the driver has exited or been killed.
  ~DriverEvents() { thread_.join(); }

  std::string room() const {
    std::lock_guard lock(mutex_);
    return room_;
  }
  int faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }

 private:
  void take(const std::string& line) {
    // Parsing without exceptions gives a discarded value for malformed JSON, which fails
    // is_object, so lines that are not JSON objects are ignored.
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) return;
    std::lock_guard lock(mutex_);
    // A later Published event replaces the room from an earlier one.
    if (event.value("event", "") == "Published") room_ = event.value("room", "");
    if (event.value("event", "") == "Fault") {
      ++faults_;
      std::fprintf(stderr, "stream_soak: driver fault: %s\n", line.c_str());
    }
  }

  process::UniqueFd fd_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string room_;
  int faults_ = 0;
};

// Polls every 200 ms until the limit, then checks once more, so a condition that turns true just
// at the limit still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    if (done()) return true;
  }
  return done();
}

// -1 when the page's frames element gives no text; atoi turns non-numeric text into 0.
int frames_on_page(ChromiumViewer& viewer) {
  const auto text = viewer.text("frames");
  return text ? std::atoi(text->c_str()) : -1;
}

// Exit status 3, the setup failure.
int setup_failed(const std::string& what) {
  std::fprintf(stderr, "stream_soak: %s\n", what.c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: stream_soak [--viewers N] [--minutes M] [--no-audio] [--driver PATH]\n");
    return 2;
  }

  // The service, on any free port of loopback; its first line is its URL.
  process::Command service_cmd;
  service_cmd.program = ZARVO_SIGNAL_DEV;
  // Port 0 lets the system pick a free port on loopback.
  service_cmd.args = {"127.0.0.1", "0"};
  service_cmd.in = process::Stdio::null();
  service_cmd.out = process::Stdio::piped();
  auto service = process::Child::spawn(std::move(service_cmd));
  if (!service) return setup_failed("zarvo-signal-dev does not start");
  std::string url;
  {
    const process::UniqueFd out = service->take_stdout();
    // Reads one byte at a time so it stops exactly at the first newline; the pipe is closed when
    // the block ends.
    for (char c = 0; ::read(out.get(), &c, 1) == 1 && c != '\n';) url += c;
  }
  if (url.empty()) return setup_failed("zarvo-signal-dev printed no URL");
  // The port is whatever follows the last colon, e.g. 41234 for a URL ending in :41234.
  const std::string port = url.substr(url.rfind(':') + 1);

  // Sound: a private server whose default output plays a tone for the whole run.
  std::optional<zarvo_test::PulseServer> pulse;
  std::optional<process::Child> tone;
  if (options->audio) {
    pulse.emplace();
    if (!pulse->running()) return setup_failed("PulseAudio does not start");
    pulse->export_env();
    // The tone lasts the whole run plus a 120 s margin for setup, e.g. 720 s for 10 minutes.
    tone = pulse->play_tone(440, options->minutes * 60.0 + 120);
    if (!tone) return setup_failed("the tone does not play");
  }

  process::Command driver_cmd;
  driver_cmd.program = options->driver;
  driver_cmd.args = {"--test-source"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("ZARVO_SIGNAL_URL=" + url);
  env.push_back("ZARVO_SCK_AUDIO=" ZARVO_SCK_AUDIO_EXE);
  env.push_back("USER=soak");
  if (!options->audio) env.push_back("ZARVO_NO_AUDIO=1");
  driver_cmd.env = env;
  driver_cmd.in = process::Stdio::piped();
  driver_cmd.out = process::Stdio::piped();
  auto driver = process::Child::spawn(std::move(driver_cmd));
  if (!driver) return setup_failed("the driver does not start");
  process::UniqueFd driver_input = driver->take_stdin();
  const pid_t pid = driver->pid();
  // Held in an optional so the reader thread can be joined with reset() at a chosen point.
  std::optional<DriverEvents> events(std::in_place, driver->take_stdout());
  if (!wait_for([&] { return !events->room().empty(); }, 60s)) return setup_failed("the driver published no room");

  const std::string page = "http://127.0.0.1:" + port + "/w/" + events->room();
  std::vector<std::unique_ptr<ChromiumViewer>> viewers;
  for (int i = 0; i < options->viewers; ++i) {
    auto viewer = std::make_unique<ChromiumViewer>();
    if (!viewer->error().empty()) return setup_failed("Chromium: " + viewer->error());
    if (!viewer->open(page + "?name=soak" + std::to_string(i))) return setup_failed("Chromium: " + viewer->error());
    viewers.push_back(std::move(viewer));
  }
  for (auto& viewer : viewers) {
    // Viewers are checked one after another, each with its own 60 s limit.
    if (!wait_for([&] { return frames_on_page(*viewer) > 0; }, 60s)) return setup_failed("a viewer shows no frames");
  }

  std::printf("stream_soak: %d viewers, %d minutes, %s; driver pid %d\n", options->viewers, options->minutes,
              options->audio ? "with sound" : "ZARVO_NO_AUDIO", static_cast<int>(pid));
  std::printf("%6s %9s %8s %7s %8s %9s %14s %12s\n", "minute", "rss_mb", "d_rss", "threads", "fds", "children",
              "cpu_ms/view_s", "min_fps");
  std::fflush(stdout);

  std::vector<Sample> samples{sample(pid)};
  std::vector<int> last_frames;
  for (auto& viewer : viewers) last_frames.push_back(frames_on_page(*viewer));
  // Advancing next by 60 s and sleeping until it keeps the minute boundaries from drifting by the
  // time each sample takes.
  auto next = Clock::now();
  // Entry 0 is a placeholder so each index equals its minute.
  std::vector<double> cpu_per_viewer_second(1, 0.0);
  for (int minute = 1; minute <= options->minutes; ++minute) {
    next += 60s;
    std::this_thread::sleep_until(next);
    const Sample s = sample(pid);
    double min_fps = 1e9;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      const int frames = frames_on_page(*viewers[i]);
      // Frames decoded this minute divided by 60; 1800 frames give 30 fps.
      min_fps = std::min(min_fps, (frames - last_frames[i]) / 60.0);
      last_frames[i] = frames;
    }
    // CPU seconds used this minute, in milliseconds, per viewer per second; 9 s with 3 viewers
    // gives 9000 / 180 = 50.
    const double cpu = (s.cpu_seconds - samples.back().cpu_seconds) * 1000.0 / (options->viewers * 60.0);
    cpu_per_viewer_second.push_back(cpu);
    std::printf("%6d %9.1f %+8.2f %7d %8d %9d %14.2f %12.1f\n", minute, s.rss_mb, s.rss_mb - samples.back().rss_mb,
                s.threads, s.descriptors, s.children, cpu, min_fps);
    std::fflush(stdout);
    samples.push_back(s);
  }

  // The stream ends by the end of the driver's input.
  driver_input.reset();
  // True only once an exit status is available; an error from try_wait counts as still running.
  const bool ended = wait_for([&] { return driver->try_wait().value_or(std::nullopt).has_value(); }, 30s);
  if (!ended) (void)driver->kill();
  const int faults = events->faults();
  // Joins the reader thread, which returns once the driver's output reaches end of file.
  events.reset();
  viewers.clear();

  bool pass = true;
  auto fail = [&](const std::string& why) {
    std::printf("FAIL: %s\n", why.c_str());
    pass = false;
  };
  const int last = options->minutes;
  // With minutes at or below the settled minute, only faults and a timely end are checked.
  if (last > SETTLED_MINUTE) {
    // Average growth per minute after settling, e.g. 150 MB at minute 2 and 158 MB at minute 10
    // give 1 MB a minute.
    const double growth = (samples[last].rss_mb - samples[SETTLED_MINUTE].rss_mb) / (last - SETTLED_MINUTE);
    std::printf("memory after minute %d: %+.2f MB a minute\n", SETTLED_MINUTE, growth);
    if (growth > MAX_GROWTH_MB_PER_MINUTE) fail("memory grows by more than 2 MB a minute");
    for (int m = SETTLED_MINUTE + 1; m <= last; ++m) {
      if (samples[m].threads != samples[SETTLED_MINUTE].threads) fail("threads at minute " + std::to_string(m));
      if (samples[m].descriptors != samples[SETTLED_MINUTE].descriptors) {
        fail("descriptors at minute " + std::to_string(m));
      }
    }
    // Relative change, e.g. 50 at minute 2 and 58 at the end give +16 %, which passes.
    const double drift = cpu_per_viewer_second[last] / cpu_per_viewer_second[SETTLED_MINUTE] - 1.0;
    std::printf("CPU per viewer-second, last minute against minute %d: %+.1f %%\n", SETTLED_MINUTE, drift * 100);
    // The absolute value means a drop of more than 20 % fails as well as a rise.
    if (std::abs(drift) > MAX_CPU_DRIFT) fail("CPU per viewer-second drifts by more than 20 %");
  }
  if (faults > 0) fail("the driver reported " + std::to_string(faults) + " faults");
  if (!ended) fail("the driver did not end within 30 s of the end of its input");
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
