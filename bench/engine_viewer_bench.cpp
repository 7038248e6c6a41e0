// The host as its viewers see it, end to end on loopback: the engine live in
// a room of the stand-in signaling service, capturing a private X screen
// through the bridge library (1280x720, a changing code redrawn every frame
// interval), viewers joining through the service.
//
// BM_FirstFrameAfterJoin: from a viewer's welcome (the moment the service
// tells the host of it) to the first picture the viewer decodes, one join per
// iteration. Nothing asks the encoder for a key frame, so a joining viewer
// waits for the next one: compare median_ms with keyframe_interval_ms.
//
// BM_GlassToGlass: a counter drawn as black and white blocks on a private X
// screen (one draw per frame interval), captured by the engine through the
// bridge library, encoded by x264 at its low-latency settings, read back from
// each picture the viewer decodes (jitter buffer 0 ms). median_ms and p95_ms
// from the end of a draw to the first picture that shows it, beside
// frame_interval_ms; rtp_to_picture_* from the moment the viewer's depayloader
// had the whole access unit to its decoded picture: the viewer's share, the
// rest being capture, encoding, the host's writer and the loopback hop.
//
// BM_MaxGstViewers, BM_MaxChromiumViewers: viewers added a few at a time,
// each decoding; after each step every viewer's decoded frame rate over a few
// seconds. max_viewers is the largest count at which the slowest viewer still
// decoded at least FULL_RATE_SHARE of the frame rate. The GStreamer viewers
// run in this process, each Chromium in its own browser on the service's
// watch page; all share the machine with the host.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "chromium_viewer.hpp"
#include "signaling_viewer.hpp"
#include "zarvo_rtc/engine/handle.hpp"
#include "zarvo_test/frame_code.hpp"
#include "zarvo_test/signal_service.hpp"
#include "zarvo_test/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarvo_rtc::engine::Engine;
using zarvo_rtc::engine::EngineCommand;
using zarvo_rtc::engine::EngineEvent;
using zarvo_rtc::testing::SignalingViewer;

// The slowest viewer's decoded rate, as a share of the stream's, that still
// counts as full rate (a frame lost to timing now and then is not a limit).
constexpr double FULL_RATE_SHARE = 0.9;
// The most viewers of each kind tried.
constexpr int MAX_GST_VIEWERS = 48;
constexpr int MAX_CHROMIUM_VIEWERS = 16;
// A viewer's rate is counted over this long, once it had time to connect.
constexpr auto RATE_WINDOW = 4s;
constexpr auto SETTLE = 4s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The engine live in a room of its own service, its events collected.
class Live {
 public:
  Live(EngineCommand::GoLive settings, zarvo_media::probe::MediaProbe probe) {
    zarvo_rtc::engine::EngineOptions options;
    options.peer.local_addresses = {"127.0.0.1"};
    options.probe = std::move(probe);
    auto [engine, commands, events] = Engine::start(std::move(options));
    engine_.emplace(std::move(engine));
    commands_.emplace(std::move(commands));
    pump_ = std::thread([this, events = std::move(events)]() mutable {
      while (!stop_) {
        bool any = false;
        while (auto e = events.try_receive()) {
          any = true;
          std::lock_guard lock(mutex_);
          if (auto* p = std::get_if<EngineEvent::Published>(&*e)) room_ = p->room;
          changed_.notify_all();
        }
        if (!any) std::this_thread::sleep_for(2ms);
      }
    });
    settings.signaling_url = service_.url();
    if (settings.user_name.empty()) settings.user_name = "bench";
    (void)commands_->send(std::move(settings));
  }
  ~Live() {
    engine_.reset();
    stop_ = true;
    pump_.join();
  }

  // The room once the engine published it; none after 20 s.
  std::optional<zarvo_core::id::RoomCode> room() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return room_.has_value(); });
    return room_;
  }
  std::string url() const { return service_.url(); }

 private:
  zarvo_test::SignalService service_;
  std::optional<Engine> engine_;
  std::optional<zarvo_rtc::engine::CommandSender> commands_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<zarvo_core::id::RoomCode> room_;
};

// A private X screen that the engine captures through the bridge library,
// with the code redrawn once per frame interval (so every captured frame
// differs, as a screen in use does). draw_times[n] is when counter n was on it.
class Screen {
 public:
  static constexpr int WIDTH = 1280;
  static constexpr int HEIGHT = 720;

  explicit Screen(std::uint32_t fps) : fps_(fps) {
    auto xvfb = zarvo_test::Xvfb::start({.width = WIDTH, .height = HEIGHT, .depth = 24, .extra_args = {}});
    if (!xvfb) {
      error_ = xvfb.error();
      return;
    }
    xvfb_.emplace(std::move(*xvfb));
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("ZARVO_SCK_LIB", ZARVO_SCK_LIBRARY, 1);
    ::setenv("ZARVO_NO_AUDIO", "1", 1);
    painter_ = std::thread([this] {
      const auto interval =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps_));
      auto next = Clock::now();
      for (std::uint32_t n = 1; !stop_; ++n) {
        const std::uint32_t counter = n & zarvo_test::frame_code::MASK;
        xvfb_->fill(zarvo_test::frame_code::blocks(counter));
        {
          std::lock_guard lock(mutex_);
          drawn_[counter] = Clock::now();
        }
        next += interval;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Screen() {
    stop_ = true;
    if (painter_.joinable()) painter_.join();
  }

  const std::string& error() const { return error_; }
  // When the counter was last drawn; none when never.
  std::optional<Clock::time_point> drawn(std::uint32_t counter) {
    std::lock_guard lock(mutex_);
    const auto at = drawn_[counter & zarvo_test::frame_code::MASK];
    if (at == Clock::time_point{}) return std::nullopt;
    return at;
  }
  // The machine's probe, capturing through the bridge library (which this
  // platform's probe never picks by itself: it looks for the macOS device list).
  static zarvo_media::probe::MediaProbe probe() {
    auto p = zarvo_media::probe::probe();
    p.capture = zarvo_media::probe::CaptureBackend::AvFoundation;
    return p;
  }
  EngineCommand::GoLive settings() const {
    return {.user_name = "bench", .signaling_url = "", .width = WIDTH, .height = HEIGHT, .fps = fps_, .kbps = 4000,
            .test_source = false, .codec = zarvo_media::probe::VideoCodec::H264};
  }

 private:
  std::uint32_t fps_;
  std::string error_;
  std::optional<zarvo_test::Xvfb> xvfb_;
  std::thread painter_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> drawn_ = std::vector<Clock::time_point>(std::size_t{zarvo_test::frame_code::MASK} + 1);
};

void BM_FirstFrameAfterJoin(benchmark::State& state) {
  const auto fps = static_cast<std::uint32_t>(state.range(0));
  Screen screen(fps);
  if (!screen.error().empty()) {
    state.SkipWithError(screen.error().c_str());
    return;
  }
  Live live(screen.settings(), Screen::probe());
  const auto room = live.room();
  if (!room) {
    state.SkipWithError("the engine never published");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    SignalingViewer viewer(live.url(), *room);
    if (!viewer.wait_welcome()) {
      state.SkipWithError("viewer not welcomed");
      return;
    }
    const auto joined = Clock::now();
    while (viewer.decoded_video_frames() == 0 && Clock::now() - joined < 10s) std::this_thread::sleep_for(1ms);
    const auto took = Clock::now() - joined;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    samples.push_back(ms(took));
  }
  state.counters["median_ms"] = percentile(samples, 0.5);
  state.counters["p95_ms"] = percentile(samples, 0.95);
  // The engine's encoder makes a key frame every `fps` frames: one a second.
  state.counters["keyframe_interval_ms"] = 1000.0;
}
BENCHMARK(BM_FirstFrameAfterJoin)->ArgName("fps")->Arg(30)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GlassToGlass(benchmark::State& state) {
  const auto fps = static_cast<std::uint32_t>(state.range(0));
  Screen screen(fps);
  if (!screen.error().empty()) {
    state.SkipWithError(screen.error().c_str());
    return;
  }
  std::mutex mutex;
  std::uint32_t last_seen = 0;
  std::vector<double> glass, rtp_to_picture;
  std::atomic<bool> measuring{false};
  SignalingViewer::Options options;
  options.latency = 0ms;
  options.on_picture = [&](const zarvo_rtc::webrtc::testing::DecodedPicture& p) {
    const auto counter =
        zarvo_test::frame_code::read({p.luma, p.stride, p.width, p.height}, Screen::WIDTH, Screen::HEIGHT);
    if (!counter) return;
    const auto drawn = screen.drawn(*counter);
    std::lock_guard lock(mutex);
    if (*counter == last_seen || !drawn) return;
    last_seen = *counter;
    if (!measuring) return;
    glass.push_back(ms(p.decoded - *drawn));
    rtp_to_picture.push_back(ms(p.decoded - p.received));
  };

  Live live(screen.settings(), Screen::probe());
  const auto room = live.room();
  if (!room) {
    state.SkipWithError("the engine never published");
    return;
  }
  SignalingViewer viewer(live.url(), *room, options);
  const auto start = Clock::now();
  while (viewer.decoded_video_frames() < static_cast<int>(fps) && Clock::now() - start < 20s) {
    std::this_thread::sleep_for(10ms);
  }
  for (auto _ : state) {
    measuring = true;
    std::this_thread::sleep_for(10s);
    measuring = false;
  }
  viewer.leave();
  std::lock_guard lock(mutex);
  if (glass.empty()) {
    state.SkipWithError("no picture showed a drawn code");
    return;
  }
  state.counters["median_ms"] = percentile(glass, 0.5);
  state.counters["p95_ms"] = percentile(glass, 0.95);
  state.counters["frame_interval_ms"] = 1000.0 / fps;
  state.counters["rtp_to_picture_median_ms"] = percentile(rtp_to_picture, 0.5);
  state.counters["rtp_to_picture_p95_ms"] = percentile(rtp_to_picture, 0.95);
  state.counters["samples"] = static_cast<double>(glass.size());
}
BENCHMARK(BM_GlassToGlass)->ArgName("fps")->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

// Adds `step` viewers at a time with `add` until the slowest one's rate
// (read with `frames`) drops below full rate; the largest full-rate count.
template <class Viewer>
void max_viewers(benchmark::State& state, int step, int most, const std::function<std::unique_ptr<Viewer>()>& add,
                 const std::function<int(Viewer&)>& frames) {
  constexpr std::uint32_t FPS = 30;
  int best = 0;
  double slowest_at_best = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Viewer>> viewers;
    while (static_cast<int>(viewers.size()) < most) {
      for (int i = 0; i < step; ++i) viewers.push_back(add());
      std::this_thread::sleep_for(SETTLE);
      std::vector<int> before;
      for (const auto& v : viewers) before.push_back(frames(*v));
      std::this_thread::sleep_for(RATE_WINDOW);
      double slowest = 1e9;
      for (std::size_t i = 0; i < viewers.size(); ++i) {
        slowest = std::min(slowest, (frames(*viewers[i]) - before[i]) / std::chrono::duration<double>(RATE_WINDOW).count());
      }
      if (slowest < FULL_RATE_SHARE * FPS) break;
      best = static_cast<int>(viewers.size());
      slowest_at_best = slowest;
    }
  }
  state.counters["max_viewers"] = best;
  state.counters["slowest_fps_at_max"] = slowest_at_best;
  state.counters["fps"] = FPS;
}

void BM_MaxGstViewers(benchmark::State& state) {
  Screen screen(30);
  if (!screen.error().empty()) {
    state.SkipWithError(screen.error().c_str());
    return;
  }
  Live live(screen.settings(), Screen::probe());
  const auto room = live.room();
  if (!room) {
    state.SkipWithError("the engine never published");
    return;
  }
  max_viewers<SignalingViewer>(
      state, 4, MAX_GST_VIEWERS, [&] { return std::make_unique<SignalingViewer>(live.url(), *room); },
      [](SignalingViewer& v) { return v.decoded_video_frames(); });
}
BENCHMARK(BM_MaxGstViewers)->Iterations(1)->Unit(benchmark::kSecond);


void BM_MaxChromiumViewers(benchmark::State& state) {
  using zarvo_rtc::webrtc::testing::ChromiumViewer;
  Screen screen(30);
  if (!screen.error().empty()) {
    state.SkipWithError(screen.error().c_str());
    return;
  }
  Live live(screen.settings(), Screen::probe());
  const auto room = live.room();
  if (!room) {
    state.SkipWithError("the engine never published");
    return;
  }
  const std::string page = "http" + live.url().substr(2) + "/w/" + std::string{room->as_str()};
  max_viewers<ChromiumViewer>(
      state, 2, MAX_CHROMIUM_VIEWERS,
      [&] {
        auto browser = std::make_unique<ChromiumViewer>();
        (void)browser->open(page);
        return browser;
      },
      [](ChromiumViewer& v) { return std::atoi(v.text("frames").value_or("0").c_str()); });
}
BENCHMARK(BM_MaxChromiumViewers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
