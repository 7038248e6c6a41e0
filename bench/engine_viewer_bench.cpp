// The host as its viewers see it, end to end on loopback: the engine live in
// a room of the stand-in signaling service, GStreamer viewers joining through
// the service.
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
// had the whole access unit to its decoded picture (the encoder's output
// leaves the host within a fraction of a millisecond on loopback, so this is
// the viewer's share of the latency and the rest is capture and encoding).
//
// BM_MaxGstViewers: viewers added four at a time, each decoding; after each
// step every viewer's decoded frame rate over a few seconds. max_viewers is
// the largest count at which the slowest viewer still decoded at least
// FULL_RATE_SHARE of the frame rate. The viewers run in this process and
// share the machine with the host.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
// The most viewers BM_MaxGstViewers tries.
constexpr int MAX_VIEWERS_TRIED = 48;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The engine live in a room of its own service, its events collected.
class Live {
 public:
  explicit Live(EngineCommand::GoLive settings) {
    zarvo_rtc::engine::EngineOptions options;
    options.peer.local_addresses = {"127.0.0.1"};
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

EngineCommand::GoLive settings(std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool test_source) {
  return {.user_name = "bench", .signaling_url = "", .width = width, .height = height, .fps = fps, .kbps = 4000,
          .test_source = test_source, .codec = zarvo_media::probe::VideoCodec::H264};
}

void BM_FirstFrameAfterJoin(benchmark::State& state) {
  ::setenv("ZARVO_NO_AUDIO", "1", 1);
  const auto fps = static_cast<std::uint32_t>(state.range(0));
  Live live(settings(1280, 720, fps, true));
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
  // The engine asks for one key frame per second of video.
  state.counters["keyframe_interval_ms"] = 1000.0;
}
BENCHMARK(BM_FirstFrameAfterJoin)->ArgName("fps")->Arg(30)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GlassToGlass(benchmark::State& state) {
  constexpr int WIDTH = 1280;
  constexpr int HEIGHT = 720;
  const auto fps = static_cast<std::uint32_t>(state.range(0));
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  auto xvfb = zarvo_test::Xvfb::start({.width = WIDTH, .height = HEIGHT, .depth = 24, .extra_args = {}});
  if (!xvfb) {
    state.SkipWithError(xvfb.error().c_str());
    return;
  }
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  ::setenv("ZARVO_CAPTURE", "avfoundation", 1);  // the in-process bridge library
  ::setenv("ZARVO_SCK_LIB", ZARVO_SCK_LIBRARY, 1);
  ::setenv("ZARVO_NO_AUDIO", "1", 1);

  // Draw times by counter, and what the viewer saw.
  std::mutex mutex;
  std::vector<Clock::time_point> drawn(std::size_t{zarvo_test::frame_code::MASK} + 1);
  std::uint32_t last_seen = 0;
  std::vector<double> glass, rtp_to_picture;
  std::atomic<bool> measuring{false};

  SignalingViewer::Options options;
  options.latency = 0ms;
  options.on_picture = [&](const zarvo_rtc::webrtc::testing::DecodedPicture& p) {
    const auto counter = zarvo_test::frame_code::read({p.luma, p.stride, p.width, p.height}, WIDTH, HEIGHT);
    if (!counter) return;
    std::lock_guard lock(mutex);
    if (*counter == last_seen || drawn[*counter] == Clock::time_point{}) return;
    last_seen = *counter;
    if (!measuring) return;
    glass.push_back(ms(p.decoded - drawn[*counter]));
    rtp_to_picture.push_back(ms(p.decoded - p.received));
  };

  Live live(settings(WIDTH, HEIGHT, fps, false));
  const auto room = live.room();
  if (!room) {
    state.SkipWithError("the engine never published");
    return;
  }
  SignalingViewer viewer(live.url(), *room, options);
  std::atomic<bool> drawing{true};
  std::thread painter([&] {
    auto next = Clock::now();
    for (std::uint32_t n = 1; drawing; ++n) {
      const std::uint32_t counter = n & zarvo_test::frame_code::MASK;
      xvfb->fill(zarvo_test::frame_code::blocks(counter));
      {
        std::lock_guard lock(mutex);
        drawn[counter] = Clock::now();
      }
      next += interval;
      std::this_thread::sleep_until(next);
    }
  });
  // Warm-up: the viewer connected and decoding.
  const auto start = Clock::now();
  while (viewer.decoded_video_frames() < static_cast<int>(fps) && Clock::now() - start < 20s) {
    std::this_thread::sleep_for(10ms);
  }
  for (auto _ : state) {
    measuring = true;
    std::this_thread::sleep_for(10s);
    measuring = false;
  }
  drawing = false;
  painter.join();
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

void BM_MaxGstViewers(benchmark::State& state) {
  ::setenv("ZARVO_NO_AUDIO", "1", 1);
  constexpr std::uint32_t FPS = 30;
  Live live(settings(1280, 720, FPS, true));
  const auto room = live.room();
  if (!room) {
    state.SkipWithError("the engine never published");
    return;
  }
  int best = 0;
  double slowest_at_best = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<SignalingViewer>> viewers;
    while (static_cast<int>(viewers.size()) < MAX_VIEWERS_TRIED) {
      for (int i = 0; i < 4; ++i) viewers.push_back(std::make_unique<SignalingViewer>(live.url(), *room));
      std::this_thread::sleep_for(4s);  // connected, past the first key frame
      std::vector<int> before;
      for (const auto& v : viewers) before.push_back(v->decoded_video_frames());
      constexpr auto WINDOW = 4s;
      std::this_thread::sleep_for(WINDOW);
      double slowest = 1e9;
      for (std::size_t i = 0; i < viewers.size(); ++i) {
        const double rate = (viewers[i]->decoded_video_frames() - before[i]) / std::chrono::duration<double>(WINDOW).count();
        slowest = std::min(slowest, rate);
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
BENCHMARK(BM_MaxGstViewers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
