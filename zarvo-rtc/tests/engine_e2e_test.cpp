// The whole engine with real viewers, on loopback: the stand-in signaling
// service, GStreamer viewers that join through it, headless Chromium on its
// watch page, a private PulseAudio playing a tone. What only the full path
// shows: media reaching both kinds of viewer, a dropped host coming back to
// the same viewers, loss at a viewer steering the encoder, a bounded drop of
// the handle, and nothing left behind after many joins and go-lives.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
#include "zarvo_core/text.hpp"
#include "zarvo_rtc/engine/handle.hpp"
#include "zarvo_test/checks.hpp"
#include "zarvo_test/pulse_server.hpp"
#include "zarvo_test/signal_service.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARVO_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZARVO_TEST_ASAN 1
#endif
#ifdef ZARVO_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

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

// Bytes this process holds on the heap, in kB: what a leak grows. Resident
// memory also counts the allocator's cached free blocks and, under
// AddressSanitizer, its quarantine of freed blocks (256 MB by default), which
// fills over the first minutes of a test as if memory leaked.
long heap_in_use_kb() {
#ifdef ZARVO_TEST_ASAN
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
#endif
}

EventPredicate peer_state(const std::string& id, const std::string& state) {
  return [id, state](const EngineEvent& e) {
    const auto* s = std::get_if<EngineEvent::PeerState>(&e);
    return s && s->peer_id.as_str() == id && s->state == state;
  };
}

EventPredicate bitrate_below(std::uint32_t kbps) {
  return [kbps](const EngineEvent& e) {
    const auto* b = std::get_if<EngineEvent::Bitrate>(&e);
    return b && b->kbps < kbps;
  };
}

// The host's peer id in the room, as the service knows it.
std::optional<std::string> host_id(const zarvo_test::SignalService& service, const RoomCode& room) {
  for (const auto& p : service.participants(std::string{room.as_str()})) {
    if (p.role == zarvo_core::id::Role::Host) return p.peer_id;
  }
  return std::nullopt;
}

int page_number(ChromiumViewer& browser, const std::string& id) {
  const auto text = browser.text(id);
  return text ? std::atoi(text->c_str()) : 0;
}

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

TEST_F(EngineE2e, BothKindsOfViewerDecodeAndSeeTheHostAgainAfterTheServiceDropsIt) {
  EngineRun engine(live_options());
  const auto room = go_live_and_publish(engine);
  ASSERT_TRUE(room);

  SignalingViewer gst(service_.url(), *room);
  ASSERT_TRUE(gst.wait_welcome()) << gst.error();
  ChromiumViewer browser;
  ASSERT_TRUE(browser.error().empty()) << browser.error();
  const std::string page = "http://127.0.0.1:" + std::to_string(service_.port()) + "/w/" + std::string{room->as_str()};
  ASSERT_TRUE(browser.open(page)) << browser.error();

  EXPECT_TRUE(eventually([&] { return gst.decoded_video_frames() >= 15 && gst.decoded_audio_buffers() >= 25; }, 30s))
      << gst.decoded_video_frames() << " frames, " << gst.decoded_audio_buffers() << " audio buffers";
  EXPECT_TRUE(eventually([&] { return page_number(browser, "frames") >= 15; }, 30s));
  EXPECT_NE(browser.text("codec").value_or("").find("H264"), std::string::npos) << browser.text("codec").value_or("");
  EXPECT_TRUE(eventually(
      [&] { return zarvo_core::text::ascii_lower(browser.text("audio").value_or("")) == "opus"; }, 10s))
      << browser.text("audio").value_or("");
  const std::string chromium_id = browser.text("me").value_or("");
  EXPECT_TRUE(engine.find(peer_state(gst.id()->as_str(), "connected"), 0, 10s));
  EXPECT_TRUE(engine.find(peer_state(chromium_id, "connected"), 0, 10s)) << chromium_id;
  EXPECT_TRUE(engine.find(is<EngineEvent::EncodeStats>(), 0, 5s));
  EXPECT_TRUE(engine.find(is<EngineEvent::ViewerCount>(), 0, 0ms));

  // The service drops the host: the same room again, new offers, both viewers decode again.
  const auto old_host = host_id(service_, *room);
  ASSERT_TRUE(old_host);
  const std::size_t before = engine.count();
  ASSERT_TRUE(service_.drop(*old_host));
  const auto dropped = engine.find(notice("signaling dropped; reconnecting same room"), before, 10s);
  ASSERT_TRUE(dropped);
  // The count of none follows the notice; only what other tasks report on
  // their own (encoder statistics, peer and audio states, the bitrate) may
  // come between.
  const auto none_left = engine.find(equals(EngineEvent::ViewerCount{0}), *dropped, 5s);
  ASSERT_TRUE(none_left);
  for (std::size_t i = *dropped + 1; i < *none_left; ++i) {
    const auto& between = engine.at(i);
    EXPECT_TRUE(std::holds_alternative<EngineEvent::EncodeStats>(between) ||
                std::holds_alternative<EngineEvent::PeerState>(between) ||
                std::holds_alternative<EngineEvent::AudioState>(between) ||
                std::holds_alternative<EngineEvent::Bitrate>(between))
        << "event " << i << " between the notice and the count";
  }
  EXPECT_TRUE(engine.find(notice("ice stun"), *dropped, 15s));
  EXPECT_EQ(engine.count(is<EngineEvent::Published>()), 1u);
  const auto new_host = host_id(service_, *room);
  ASSERT_TRUE(new_host);
  EXPECT_NE(*new_host, *old_host);

  EXPECT_TRUE(eventually([&] { return gst.receivers() == 2 && gst.decoded_video_frames() >= 15; }, 30s))
      << gst.receivers() << " receivers, " << gst.decoded_video_frames() << " frames";
  EXPECT_TRUE(eventually([&] { return browser.text("host").value_or("") == *new_host; }, 15s));
  EXPECT_TRUE(eventually([&] { return page_number(browser, "frames") >= 15; }, 30s));
  EXPECT_FALSE(engine.find(is<EngineEvent::Fault>(), 0, 0ms));
}

TEST_F(EngineE2e, LossAtAViewerLowersTheBitrateAndAfterItLeavesTheTargetClimbsBackAfterTheHold) {
  constexpr std::uint32_t CEILING = 10000;
  auto clock = std::make_shared<ManualClock>();
  EngineRun engine(test_options(clock));
  const auto room = go_live_and_publish(engine, CEILING);
  ASSERT_TRUE(room);
  ASSERT_TRUE(engine.find(notice_starting("encode started"), 0, 10s));

  // The viewer loses a fifth of the video's own packets on the wire, so that
  // each of its reports about the video reads about 51/256, well above the
  // controller's threshold. It asks for what it lost and takes it on the
  // retransmission stream, as browsers do: its reports still show the loss
  // on the wire.
  SignalingViewer::Options lossy;
  lossy.receiver.drop_every = 5;
  lossy.receiver.drop_video_only = true;
  lossy.receiver.send_nacks = true;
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

// Whether a thread named "zarvo-rtc" runs in this process.
bool engine_thread_running() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "zarvo-rtc") return true;
  }
  return false;
}

TEST_F(EngineE2e, DroppingTheHandleWhileTheServiceStopsReadingReturnsWithinItsBound) {
  EngineOptions options = live_options();
  auto [handle, commands, events] = Engine::start(options);
  auto engine = std::make_optional(std::move(handle));
  (void)commands.send(go_live(service_.url()));
  std::optional<RoomCode> room;
  ASSERT_TRUE(eventually([&] {
    while (auto e = events.try_receive()) {
      if (auto* p = std::get_if<EngineEvent::Published>(&*e)) room = p->room;
    }
    return room.has_value();
  }));
  const auto host = host_id(service_, *room);
  ASSERT_TRUE(host);
  ASSERT_TRUE(service_.pause_reading(*host));
  // Every viewer that joins makes the host send an offer and candidates into the stalled socket.
  for (int i = 0; i < 40; ++i) {
    const std::string joined = R"({"t":"peer_joined","peer":{"id":"ghost)" + std::to_string(i) +
                               R"(","name":"g","role":"guest","media":{"screen":false,"camera":false,"mic":false}}})";
    ASSERT_TRUE(service_.push(*host, joined));
  }
  std::this_thread::sleep_for(1s);
  const auto start = std::chrono::steady_clock::now();
  const bool ended = engine->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, SHUTDOWN_WAIT + 500ms);
  engine.reset();
  if (!ended) {
    // The engine thread is finishing on its own; this process must not tear
    // down GStreamer and the logger under it.
    EXPECT_TRUE(eventually([] { return !engine_thread_running(); }, 60s));
  }
}

TEST_F(EngineE2e, ManyJoinsAndGoLivesLeaveNoChildAndGiveBackThreadsDescriptorsAndMemory) {
  // Rounds of: one live session that 40 viewers join and leave one after the
  // other, then 4 go-lives that each end at once; 200 joins and 20 go-lives in all.
  constexpr int ROUNDS = 5;
  constexpr int VIEWERS_PER_ROUND = 40;
  constexpr int GO_LIVES_PER_ROUND = 4;
  // What one run may keep beyond the start: pooled GStreamer threads and
  // descriptors, not a peer or a pipeline per cycle.
  constexpr int THREAD_SLACK = 3;
  constexpr std::size_t DESCRIPTOR_SLACK = 3;
  // The heap is compared between the ends of rounds, never against one
  // absolute figure: the first round brings the allocator's and GStreamer's
  // caches to their working size, later rounds only add what they keep. A
  // viewer's peer and pipeline (hundreds of kB) kept per join would add many
  // MB a round; the stand-in service's and the test's own logs add little.
  constexpr long GROWTH_PER_ROUND_KB = 1024;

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
  // The rest of a round, from a live session in `room`.
  auto finish_round = [&](const RoomCode& room, int viewers) {
    const std::size_t from = engine.count();
    for (int i = 0; i < viewers && !HasFatalFailure(); ++i) cycle_viewer(room);
    engine.send(EngineCommand::Stop{});
    ASSERT_TRUE(engine.find(is<EngineEvent::Ended>(), from, 20s));
    for (int i = 0; i < GO_LIVES_PER_ROUND && !HasFatalFailure(); ++i) cycle_go_live();
  };

  // Warm-up: the first of everything (GStreamer's registry and pools, the probe).
  cycle_go_live();
  auto room = go_live_and_publish(engine);
  ASSERT_TRUE(room);
  cycle_viewer(*room);
  const int threads = zarvo_rtc::webrtc::testing::thread_count();
  const std::size_t descriptors = zarvo_test::open_descriptors();
  const std::string descriptors_before = zarvo_test::describe_descriptors();

  std::vector<long> heap;  // kB in use at the end of each round
  finish_round(*room, VIEWERS_PER_ROUND - 1);
  ASSERT_FALSE(HasFatalFailure()) << "round 1";
  heap.push_back(heap_in_use_kb());
  for (int r = 1; r < ROUNDS; ++r) {
    room = go_live_and_publish(engine);
    ASSERT_TRUE(room) << "round " << r + 1;
    finish_round(*room, VIEWERS_PER_ROUND);
    ASSERT_FALSE(HasFatalFailure()) << "round " << r + 1;
    heap.push_back(heap_in_use_kb());
  }

  EXPECT_TRUE(eventually([] { return zarvo_test::children_named("ffmpeg").empty(); }, 5s));
  EXPECT_TRUE(zarvo_test::children_named("zarvo-sck-audio").empty());
  EXPECT_TRUE(eventually([&] { return zarvo_rtc::webrtc::testing::thread_count() <= threads + THREAD_SLACK; }, 5s))
      << zarvo_rtc::webrtc::testing::thread_count() << " threads, " << threads << " at the start";
  // A viewer's last sockets close on GStreamer's threads after it has left:
  // wait for them, as for the threads.
  EXPECT_TRUE(eventually([&] { return zarvo_test::open_descriptors() <= descriptors + DESCRIPTOR_SLACK; }, 5s))
      << zarvo_test::open_descriptors() << " descriptors, " << descriptors << " at the start:\n"
      << descriptors_before << "now:\n" << zarvo_test::describe_descriptors();
  std::string series;
  for (const long kb : heap) series += " " + std::to_string(kb);
  EXPECT_LE(heap.back() - heap.front(), GROWTH_PER_ROUND_KB * (ROUNDS - 1)) << "heap kB after each round:" << series;
}

}  // namespace
