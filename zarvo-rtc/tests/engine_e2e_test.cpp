// The whole engine with real viewers, on loopback: the stand-in signaling
// service, GStreamer viewers that join through it, headless Chromium on its
// watch page, a private PulseAudio playing a tone. What only the full path
// shows: media reaching both kinds of viewer, a dropped host coming back to
// the same viewers, loss at a viewer steering the encoder, a bounded drop of
// the handle, and nothing left behind after many joins and go-lives.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chromium_viewer.hpp"
#include "engine_run_harness.hpp"
#include "gst_receiver.hpp"
#include "signaling_viewer.hpp"
#include "zarvo_rtc/engine/handle.hpp"
#include "zarvo_test/checks.hpp"
#include "zarvo_test/pulse_server.hpp"
#include "zarvo_test/signal_service.hpp"

namespace {

using namespace zarvo_rtc::engine;
using namespace zarvo_rtc::engine::testing;
using namespace std::chrono_literals;
using zarvo_core::id::PeerId;
using zarvo_core::id::RoomCode;
using zarvo_rtc::testing::SignalingViewer;
using zarvo_rtc::webrtc::testing::ChromiumViewer;
using zarvo_rtc::webrtc::testing::eventually;

std::string built_helper() {
  const char* build = ::getenv("ZARVO_BUILD_DIR");
  return std::string(build ? build : ".") + "/sck-audio/zarvo-sck-audio";
}

// Resident memory of this process, in kB.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return -1;
}


EventPredicate bitrate_below(std::uint32_t kbps) {
  return [kbps](const EngineEvent& e) {
    const auto* b = std::get_if<EngineEvent::Bitrate>(&e);
    return b && b->kbps < kbps;
  };
}


// The host's peer id in the room, as the service knows it.


// The steady clock with loopback limits: what a live session runs on.
EngineOptions live_options() { return test_options(steady_engine_clock()); }

class EngineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    pulse_.emplace();
    ASSERT_TRUE(pulse_->running());
    pulse_->export_env();
    ::setenv("ZARVO_SCK_AUDIO", built_helper().c_str(), 1);
    ::unsetenv("ZARVO_NO_AUDIO");
    tone_ = pulse_->play_tone(440, 600);
  }

  // Goes live and returns the room once published.
  std::optional<RoomCode> go_live_and_publish(EngineRun& engine, std::uint32_t kbps = 3000) {
    const std::size_t from = engine.count();
    engine.send(go_live(service_.url(), kbps));
    auto published = engine.wait<EngineEvent::Published>(from, 20s);
    if (!published) return std::nullopt;
    return published->room;
  }

  zarvo_test::SignalService service_;
  std::optional<zarvo_test::PulseServer> pulse_;
  std::optional<zarvo_core::process::Child> tone_;
};

TEST_F(EngineE2e, LossAtAViewerLowersTheBitrateAndAfterItLeavesTheTargetClimbsBackAfterTheHold) {
  constexpr std::uint32_t CEILING = 10000;
  auto clock = std::make_shared<ManualClock>();
  EngineRun engine(test_options(clock));
  const auto room = go_live_and_publish(engine, CEILING);
  ASSERT_TRUE(room);
  ASSERT_TRUE(engine.find(notice_starting("encode started"), 0, 10s));

  SignalingViewer::Options lossy;
  lossy.receiver.drop_every_tenth = true;
  auto viewer = std::make_unique<SignalingViewer>(service_.url(), *room, lossy);
  ASSERT_TRUE(viewer->wait_welcome()) << viewer->error();

  const auto abr = engine.find(notice_starting("abr "), 0, 30s);
  ASSERT_TRUE(abr) << viewer->dropped_rtp_packets() << " packets dropped";
  const auto lowered = engine.find(bitrate_below(CEILING), 0, 0ms);
  ASSERT_TRUE(lowered);
  const auto restarted = engine.find(notice_starting("encode started"), *lowered, 10s);
  ASSERT_TRUE(restarted) << "the encoder runs at the lowered rate";
  // The picture goes on through the restart.
  const int frames = viewer->decoded_video_frames();
  EXPECT_TRUE(eventually([&] { return viewer->decoded_video_frames() >= frames + 15; }, 20s));

  // Held for 12 s on the engine's clock after the change, then back to the ceiling.
  viewer.reset();
  const auto left = engine.find(is<EngineEvent::ViewerLeft>(), *restarted, 10s);
  ASSERT_TRUE(left);
  EXPECT_FALSE(engine.find(equals(EngineEvent::Bitrate{CEILING, CEILING}), *left, 300ms));
  ASSERT_TRUE(clock->wait_for_sleeper(5s));
  clock->advance(12s);
  const auto climbed = engine.find(equals(EngineEvent::Bitrate{CEILING, CEILING}), *left, 10s);
  ASSERT_TRUE(climbed);
  EXPECT_TRUE(engine.find(notice_starting("encode started"), *climbed, 10s)) << "the encoder follows the target";
}

TEST_F(EngineE2e, ManyJoinsAndGoLivesLeaveNoChildAndGiveBackThreadsDescriptorsAndMemory) {
  constexpr int VIEWER_CYCLES = 200;
  constexpr int GO_LIVE_CYCLES = 20;
  // What one run may keep beyond the start: pooled GStreamer threads and
  // allocator slack, not a peer or a pipeline per cycle.
  constexpr int THREAD_SLACK = 3;
  constexpr std::size_t DESCRIPTOR_SLACK = 3;
  constexpr long MEMORY_SLACK_KB = 48 * 1024;

  EngineRun engine(live_options());
  auto cycle_go_live = [&] {
    const std::size_t from = engine.count();
    engine.send(go_live(service_.url()));
    ASSERT_TRUE(engine.find(is<EngineEvent::Published>(), from, 20s));
    ASSERT_TRUE(engine.find(notice_starting("encode started"), from, 10s));
    engine.send(EngineCommand::Stop{});
    ASSERT_TRUE(engine.find(is<EngineEvent::Ended>(), from, 20s));
  };
  auto cycle_viewer = [&](const RoomCode& room) {
    const std::size_t from = engine.count();
    ScriptedViewer viewer(engine.io(), service_.url(), room);
    ASSERT_TRUE(engine.find(is<EngineEvent::ViewerJoined>(), from, 10s));
    ASSERT_TRUE(viewer.next<zarvo_core::protocol::ServerMsg::Offer>());
    viewer.leave();
    ASSERT_TRUE(engine.find(is<EngineEvent::ViewerLeft>(), from, 10s));
  };

  // Warm-up: the first of everything (GStreamer's registry and pools, the probe).
  cycle_go_live();
  auto room = go_live_and_publish(engine);
  ASSERT_TRUE(room);
  cycle_viewer(*room);
  const int threads = zarvo_rtc::webrtc::testing::thread_count();
  const std::size_t descriptors = zarvo_test::open_descriptors();
  const long memory = resident_kb();

  for (int i = 0; i < VIEWER_CYCLES && !HasFatalFailure(); ++i) cycle_viewer(*room);
  engine.send(EngineCommand::Stop{});
  ASSERT_TRUE(engine.find(is<EngineEvent::Ended>(), 0, 20s));
  for (int i = 0; i < GO_LIVE_CYCLES && !HasFatalFailure(); ++i) cycle_go_live();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_TRUE(eventually([] { return zarvo_test::children_named("ffmpeg").empty(); }, 5s));
  EXPECT_TRUE(zarvo_test::children_named("zarvo-sck-audio").empty());
  EXPECT_TRUE(eventually([&] { return zarvo_rtc::webrtc::testing::thread_count() <= threads + THREAD_SLACK; }, 5s))
      << zarvo_rtc::webrtc::testing::thread_count() << " threads, " << threads << " at the start";
  EXPECT_LE(zarvo_test::open_descriptors(), descriptors + DESCRIPTOR_SLACK);
  EXPECT_LE(resident_kb(), memory + MEMORY_SLACK_KB) << memory << " kB at the start";
}

}  // namespace
