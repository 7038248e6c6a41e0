// What a bitrate change costs a viewer: the session restarts its video
// pipeline (a new ffmpeg with x264 on the test picture, 1280x720 at 30 fps)
// and its writer, and a GStreamer receiver on loopback decodes what arrives.
//
//   unshare -n sh -c 'ip link set lo up && build/default/bench/session_restart_bench'
//
// Counters, medians over the restarts: first_new_frame_ms, from the change
// (retarget_bitrate) to the first picture of the new encoder decoded at the
// viewer; gap_frames, the frame periods (33.3 ms) without a new picture at
// the viewer around the switch; gap_ms the same in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "gst_receiver.hpp"
#include "link.hpp"
#include "zarvo_rtc/codecs.hpp"
#include "zarvo_rtc/engine/bitrate.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_rtc/engine/peer.hpp"

namespace {

using namespace std::chrono_literals;
namespace engine = zarvo_rtc::engine;
namespace webrtc = zarvo_rtc::webrtc;
using Clock = std::chrono::steady_clock;

constexpr int RESTARTS = 9;
constexpr std::chrono::duration<double, std::milli> FRAME_PERIOD{1000.0 / 30};

// When the receiver's decoded-frame count went up, polled every millisecond.
class FrameClock {
 public:
  explicit FrameClock(const webrtc::testing::GstReceiver& r) : thread_([this, &r] {
      int last = r.decoded_video_frames();
      while (!stop_) {
        const int now = r.decoded_video_frames();
        if (now != last) {
          std::lock_guard lock(mutex_);
          times_.push_back(Clock::now());
          last = now;
        }
        std::this_thread::sleep_for(1ms);
      }
    }) {}
  ~FrameClock() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_BitrateRestart(benchmark::State& state) {
  ::setenv("ZARVO_NO_AUDIO", "", 1);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> runtime;
  for (int i = 0; i < 4; ++i) runtime.emplace_back([&] { io.run(); });
  auto [events, view] = engine::EventChannel::create();
  auto [ctx, rx] = engine::ctx::make_engine_ctx(std::move(events));
  zarvo_media::probe::MediaProbe probe;
  probe.ffmpeg_found = true;
  probe.capture = zarvo_media::probe::CaptureBackend::TestSrc;
  probe.h264_encoder = zarvo_media::probe::EncoderBackend::X264;
  std::optional<engine::Session> session;
  session.emplace(io.get_executor(), probe);
  session->state = engine::SessionState::Live;
  session->test_source = true;
  session->width = 1280;
  session->height = 720;
  session->ice = {};  // loopback only: no STUN lookups
  session->peer_options.local_addresses = {"127.0.0.1"};
  auto run = [&](auto awaitable) { return boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future).get(); };
  auto next_report = [&] {
    for (;;) {
      if (auto r = rx.pipeline_rx.try_receive()) return std::move(*r);
      std::this_thread::sleep_for(1ms);
    }
  };

  const zarvo_core::id::PeerId id{"viewer"};
  auto peer = run(zarvo_rtc::engine::peer::Peer::create(id, session->ice, ctx.peer_state_tx, ctx.candidate_tx, ctx.rtcp_tx,
                                                true, zarvo_rtc::codecs::VideoCodec::H264, session->peer_options))
                  .value();
  (void)run(peer->create_offer()).value();
  std::this_thread::sleep_for(500ms);  // loopback gathering
  webrtc::testing::GstReceiver receiver;
  const auto answer = receiver.answer_with_candidates(peer->pc->local_description()->sdp);
  (void)webrtc::testing::wait_for<void>(
      [&](auto done) { peer->pc->set_remote_description(webrtc::answer_from_sdp(answer).value(), std::move(done)); });
  session->peers.emplace(id, peer);
  session->refresh_tracks();

  engine::pipeline::start_pipeline(*session, ctx);
  run(engine::pipeline::handle_pipeline_report(*session, next_report(), ctx));
  if (!webrtc::testing::eventually([&] { return receiver.decoded_video_frames() >= 30; })) {
    state.SkipWithError("the viewer decodes nothing");
    return;
  }
  FrameClock frames(receiver);
  std::vector<double> latency, gap;
  for (auto _ : state) {
    for (int i = 0; i < RESTARTS; ++i) {
      std::this_thread::sleep_for(1500ms);
      const auto change = Clock::now();
      engine::pipeline::retarget_bitrate(*session, i % 2 == 0 ? 7000 : 10000, ctx);
      run(engine::pipeline::handle_pipeline_report(*session, next_report(), ctx));
      const auto switched = Clock::now();  // the old writer is shut out from here on
      std::this_thread::sleep_for(1500ms);
      const auto times = frames.times();
      const auto first_new = std::upper_bound(times.begin(), times.end(), switched);
      if (first_new == times.end() || first_new == times.begin()) {
        state.SkipWithError("no picture after a restart");
        break;
      }
      latency.push_back(std::chrono::duration<double, std::milli>(*first_new - change).count());
      gap.push_back(std::chrono::duration<double, std::milli>(*first_new - *(first_new - 1)).count());
    }
  }
  state.counters["first_new_frame_ms"] = median(latency);
  state.counters["gap_ms"] = median(gap);
  state.counters["gap_frames"] = median(gap) / FRAME_PERIOD.count();
  state.counters["worst_gap_frames"] = gap.empty() ? 0 : *std::max_element(gap.begin(), gap.end()) / FRAME_PERIOD.count();

  run(engine::end_session(*session));
  session.reset();
  peer.reset();
  { auto gone = std::move(rx); }
  work.reset();
  for (auto& t : runtime) t.join();
}
BENCHMARK(BM_BitrateRestart)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
