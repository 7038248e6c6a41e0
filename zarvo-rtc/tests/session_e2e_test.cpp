// A session with real viewers: ffmpeg's test picture and real system sound
// through the session's writers to GStreamer receivers and headless
// Chromium on loopback, with the session driven as the main loop drives it.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "chromium_viewer.hpp"
#include "clips.hpp"
#include "session_harness.hpp"
#include "link.hpp"
#include "manual_clock.hpp"
#include "zarvo_rtc/codecs.hpp"
#include "zarvo_rtc/engine/audio.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/engine/viewers.hpp"
#include "zarvo_rtc_webrtc/webrtc/async.hpp"
#include "zarvo_test/checks.hpp"
#include "zarvo_test/pulse_server.hpp"

namespace zarvo_rtc::engine {
namespace {

using namespace std::chrono_literals;
using testing::SessionHarness;
using webrtc::testing::eventually;
using webrtc::testing::GstReceiver;
using zarvo_core::id::PeerId;
using zarvo_core::protocol::PeerInfo;
using zarvo_media::probe::VideoCodec;
using Action = boost::asio::awaitable<void>;

// ffmpeg's test picture encoded with x264.
zarvo_media::probe::MediaProbe test_probe() {
  zarvo_media::probe::MediaProbe p;
  p.ffmpeg_found = true;
  p.capture = zarvo_media::probe::CaptureBackend::TestSrc;
  p.h264_encoder = zarvo_media::probe::EncoderBackend::X264;
  return p;
}

std::string built_helper() {
  const char* build = ::getenv("ZARVO_BUILD_DIR");
  return std::string(build ? build : ".") + "/sck-audio/zarvo-sck-audio";
}

// Live GstPipeline objects (ours and the receivers'), from the leaks tracer;
// -1 without it. GST_TRACERS must name it before GStreamer starts.
constexpr const char* PIPELINE_TRACER = "leaks(filters=GstPipeline)";
int live_pipelines() {
  int count = -1;
  GList* tracers = gst_tracing_get_active_tracers();
  for (GList* t = tracers; t; t = t->next) {
    if (!g_str_equal(G_OBJECT_TYPE_NAME(t->data), "GstLeaksTracer")) continue;
    GstStructure* info = nullptr;
    g_signal_emit_by_name(t->data, "get-live-objects", &info);
    if (!info) continue;
    if (const GValue* list = gst_structure_get_value(info, "live-objects-list")) {
      count = static_cast<int>(gst_value_list_get_size(list));
    }
    gst_structure_free(info);
  }
  g_list_free_full(tracers, gst_object_unref);
  return count;
}

PeerInfo viewer(const char* id) { return PeerInfo{PeerId{id}, id, zarvo_core::id::Role::Guest, {}}; }

template <class T>
std::vector<T> of_kind(const std::vector<EngineEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
  }
  return out;
}

std::vector<std::string> notices_of(const std::vector<EngineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& n : of_kind<EngineEvent::Notice>(events)) out.push_back(n.text);
  return out;
}

bool has_notice(const std::vector<EngineEvent>& events, const std::string& prefix) {
  return std::ranges::any_of(of_kind<EngineEvent::Notice>(events),
                             [&](const auto& n) { return n.text.starts_with(prefix); });
}

// Go-live as the main loop does it, with the test picture at 640x360.
void go_live(SessionHarness& h, bool audio) {
  h.run([audio](Session& s, const ctx::EngineCtx& ctx) -> Action {
    s.state = SessionState::Starting;
    s.test_source = true;
    s.width = 640;
    s.height = 360;
    s.fps = 30;
    pipeline::start_pipeline(s, ctx);
    if (audio) audio::start_audio(s, ctx);
    co_return;
  });
}

void join(SessionHarness& h, const char* id) {
  h.run([id](Session& s, const ctx::EngineCtx& ctx) -> Action {
    const PeerInfo info = viewer(id);
    auto joined = co_await viewers::add_viewer(info, s, ctx);
    EXPECT_TRUE(joined.has_value()) << to_string(joined.error());
  });
}

class SessionE2e : public ::testing::Test {
 protected:
  void with_sound() {
    pulse_.emplace();
    ASSERT_TRUE(pulse_->running());
    pulse_->export_env();
    ::setenv("ZARVO_SCK_AUDIO", built_helper().c_str(), 1);
    tone_ = pulse_->play_tone(440, 120);
  }
  std::optional<zarvo_test::PulseServer> pulse_;
  std::optional<zarvo_core::process::Child> tone_;
};

TEST_F(SessionE2e, TwoViewersDecodeH264AndOpusAndTheViewSeesTheirProgress) {
  with_sound();
  SessionHarness h(test_probe());
  auto& a = h.receiver(PeerId{"va"});
  auto& b = h.receiver(PeerId{"vb"});
  go_live(h, true);
  join(h, "va");
  join(h, "vb");

  for (auto* r : {&a, &b}) {
    EXPECT_TRUE(eventually([&] { return r->decoded_video_frames() >= 60; })) << r->decoded_video_frames();
    EXPECT_TRUE(eventually([&] { return r->decoded_audio_buffers() >= 50; })) << r->decoded_audio_buffers();
  }
  std::this_thread::sleep_for(1500ms);  // a few more statistics
  const auto events = h.events();

  EXPECT_EQ(of_kind<EngineEvent::AudioState>(events), std::vector<EngineEvent::AudioState>{{true}});
  EXPECT_TRUE(has_notice(events, "audio started sck")) << ::testing::PrintToString(notices_of(events));
  EXPECT_TRUE(has_notice(events, "solicitando tela no portal do Plasma…"));
  EXPECT_TRUE(has_notice(events, "encode started x264 H.264 / testsrc"));
  std::vector<std::string> joined;
  for (const auto& j : of_kind<EngineEvent::ViewerJoined>(events)) joined.push_back(j.peer.id.as_str());
  EXPECT_EQ(joined, (std::vector<std::string>{"va", "vb"}));
  EXPECT_EQ(of_kind<EngineEvent::ViewerCount>(events), (std::vector<EngineEvent::ViewerCount>{{1}, {2}}));
  for (const char* id : {"va", "vb"}) {
    std::vector<std::string> states;
    for (const auto& p : of_kind<EngineEvent::PeerState>(events)) {
      if (p.peer_id == PeerId{id}) states.push_back(p.state);
    }
    EXPECT_THAT(states, ::testing::IsSupersetOf({"connecting", "connected"})) << id;
  }
  // About once a second: frames so far, and the frames of that second.
  const auto stats = of_kind<EngineEvent::EncodeStats>(events);
  ASSERT_GE(stats.size(), 2u);
  for (std::size_t i = 1; i < stats.size(); ++i) {
    EXPECT_EQ(stats[i].frames, stats[i - 1].frames + stats[i].fps);
    EXPECT_GT(stats[i].fps, 0u);
  }
}

// A viewer that loses a fifth of its video reports it; the controller
// lowers the target and the pipeline restarts at the new rate while the
// viewer keeps decoding.
TEST_F(SessionE2e, LossLowersTheBitrateAndTheRestartKeepsThePictureGoing) {
  ::setenv("ZARVO_NO_AUDIO", "", 1);
  // The controller's clock stands still: the viewer goes on losing, and on
  // the machine's clock a slow run outlasts the hold after the first change
  // and sees a second one.
  SessionHarness h(test_probe(), std::make_shared<testing::ManualClock>());
  // A fifth of the video lost on the wire: about 51/256 in each report, well
  // above the controller's threshold. The viewer asks for what it lost and
  // takes it on the retransmission stream, as browsers do, so its pictures
  // stay whole (its reports still show the loss on the wire): unmended, a
  // fifth lost leaves few whole pictures, and on one busy core the viewer
  // decoded 59 in the 20 s after the restart.
  auto& r = h.receiver(PeerId{"lossy"},
                       GstReceiver::Options{.drop_every = 5, .drop_video_only = true, .send_nacks = true});
  go_live(h, false);
  join(h, "lossy");
  ASSERT_TRUE(eventually([&] { return r.decoded_video_frames() >= 30; }));
  ASSERT_TRUE(eventually([&] { return has_notice(h.events(), "abr 10000 → 7000 kbps (cap 10000)"); }, 30s))
      << h.losses() << " loss reports";
  ASSERT_TRUE(eventually([&] {
    const auto notices = of_kind<EngineEvent::Notice>(h.events());
    return std::ranges::count_if(notices, [](const auto& n) { return n.text.starts_with("encode started"); }) == 2;
  })) << "no restart";
  const int at_restart = r.decoded_video_frames();
  EXPECT_TRUE(eventually([&] { return r.decoded_video_frames() >= at_restart + 60; }))
      << r.decoded_video_frames() - at_restart << " frames after the restart";
  const auto events = h.events();
  EXPECT_THAT(of_kind<EngineEvent::Bitrate>(events), ::testing::Contains(EngineEvent::Bitrate{7000, 10000}));
  h.run([](Session& s, const ctx::EngineCtx&) -> Action {
    EXPECT_EQ(s.pipeline_kbps, 7000u);
    EXPECT_EQ(s.generation, 2u);
    co_return;
  });
  ::unsetenv("ZARVO_NO_AUDIO");
}

// A viewer that joins again gets a new offer on its connection, which still
// carries the picture; no second connection is made.
TEST_F(SessionE2e, AViewerThatJoinsAgainIsOfferedAgainOnItsConnection) {
  ::setenv("ZARVO_NO_AUDIO", "", 1);
  SessionHarness h(test_probe());
  auto& r = h.receiver(PeerId{"again"});
  go_live(h, false);
  join(h, "again");
  ASSERT_TRUE(eventually([&] { return r.decoded_video_frames() >= 30; }));
  std::shared_ptr<webrtc::PeerConnection> first;
  h.run([&](Session& s, const ctx::EngineCtx&) -> Action {
    first = s.peers.at(PeerId{"again"})->pc;
    co_return;
  });
  join(h, "again");
  const int before = r.decoded_video_frames();
  EXPECT_TRUE(eventually([&] { return r.decoded_video_frames() >= before + 60; }));
  h.run([&](Session& s, const ctx::EngineCtx&) -> Action {
    EXPECT_EQ(s.peers.size(), 1u);
    EXPECT_EQ(s.peers.at(PeerId{"again"})->pc, first);
    EXPECT_EQ(first->connection_state(), webrtc::PeerConnectionState::Connected);
    co_return;
  });
  EXPECT_EQ(of_kind<EngineEvent::ViewerCount>(h.events()), (std::vector<EngineEvent::ViewerCount>{{1}, {1}}));
  ::unsetenv("ZARVO_NO_AUDIO");
}

TEST_F(SessionE2e, AnIdleSessionOffersNoMedia) {
  SessionHarness h(test_probe());
  join(h, "early");
  const auto offer = h.take_unanswered_offer();
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->sdp.find("m="), std::string::npos) << offer->sdp;
}

// Both lists name every viewer, in the same order; a teardown empties them.
TEST_F(SessionE2e, TrackListsFollowTheViewers) {
  SessionHarness h(test_probe());
  auto videos = std::make_shared<std::optional<tracks::WatchedList<video_out::VideoOut>::Subscription>>();
  auto audios = std::make_shared<std::optional<tracks::WatchedList<webrtc::SampleTrack>::Subscription>>();
  h.run([&](Session& s, const ctx::EngineCtx&) -> Action {
    // Subscribed before anyone joined, as a writer spawned early is.
    videos->emplace(s.video_tracks.subscribe());
    audios->emplace(s.audio_tracks.subscribe());
    co_return;
  });
  for (const char* id : {"x", "y", "z"}) join(h, id);
  h.run([&](Session& s, const ctx::EngineCtx&) -> Action {
    const auto v = (*videos)->snapshot();
    const auto a = (*audios)->snapshot();
    EXPECT_EQ(v->size(), 3u);
    EXPECT_EQ(a->size(), 3u);
    for (std::size_t i = 0; i < std::min(v->size(), a->size()); ++i) {
      EXPECT_TRUE(std::ranges::any_of(s.peers, [&](const auto& entry) {
        return entry.second->video == (*v)[i] && entry.second->audio == (*a)[i];
      })) << "entry " << i << " pairs two viewers' tracks";
    }
    co_await end_session(s);
    EXPECT_TRUE((*videos)->snapshot()->empty());
    EXPECT_TRUE((*audios)->snapshot()->empty());
  });
}

// A connection whose media set-up fails is closed, so that the RTCP reader
// already started for its video ends instead of waiting forever.
TEST(PeerSetUp, AConnectionWhoseMediaSetUpFailsIsClosedAndItsReaderEnds) {
  auto connection = [] {
    webrtc::MediaEngine engine;
    EXPECT_TRUE(codecs::register_offered_codecs(engine, VideoCodec::H264));
    return webrtc::PeerConnection::create(webrtc::testing::loopback(std::move(engine))).value();
  };
  auto other = connection();
  auto audio = webrtc::SampleTrack::create(codecs::opus_capability(), "audio", "zarvo");
  ASSERT_TRUE(other->add_track(audio).has_value());  // a track already taken: the second add fails

  auto pc = connection();
  auto video = video_out::VideoOut::create(codecs::video_capability(VideoCodec::H264), VideoCodec::H264);
  auto [rtcp_tx, rtcp_rx] = ctx::ReportChannel<ctx::RtcpReport>::create();
  boost::asio::io_context io;  // no work guard: run() returns once the reader has ended
  const auto attached = peer::attach_media(io.get_executor(), *pc, PeerId{"half"}, *video, audio, rtcp_tx);
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(pc->connection_state(), webrtc::PeerConnectionState::Closed);
  io.run_for(10s);
  EXPECT_TRUE(io.stopped()) << "the RTCP reader of the failed connection still runs";
  other->close();
}

// HEVC frames (encoded here: the probe finds no HEVC encoder on this
// machine) through the session's writer decode at the receiver.
TEST_F(SessionE2e, HevcThroughTheSessionWriterDecodes) {
  SessionHarness h(test_probe());
  auto& r = h.receiver(PeerId{"hevc"});
  h.run([](Session& s, const ctx::EngineCtx&) -> Action {
    s.state = SessionState::Starting;
    s.codec = VideoCodec::Hevc;
    co_return;
  });
  join(h, "hevc");
  auto clip = webrtc::testing::hevc_access_units(90);
  ASSERT_EQ(clip.size(), 90u);
  auto [tx, rx] = zarvo_core::channel::BoundedChannel<zarvo_media::encode::EncodedFrame>::create(zarvo_media::encode::FRAME_CHANNEL_CAPACITY);
  h.run([rx = std::make_shared<zarvo_media::encode::FrameReceiver>(std::move(rx))](
            Session& s, const ctx::EngineCtx& ctx) mutable -> Action {
    pipeline::spawn_video_writer(s.executor, std::move(*rx), s.video_tracks.subscribe(), ctx.events, s.video_gate);
    co_return;
  });
  for (auto& f : clip) {
    (void)tx.send_blocking({std::make_shared<const std::vector<std::uint8_t>>(std::move(f)), false, 33333us});
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_TRUE(eventually([&] { return r.decoded_video_frames() >= 60; })) << r.decoded_video_frames();
}

// Chromium decodes the session's AV1 (GStreamer here has no AV1 depayloader).
TEST_F(SessionE2e, Av1ThroughTheSessionWriterDecodesInChromium) {
  SessionHarness h(test_probe());
  h.run([](Session& s, const ctx::EngineCtx&) -> Action {
    s.state = SessionState::Starting;
    s.codec = VideoCodec::Av1;
    co_return;
  });
  join(h, "chromium");
  ASSERT_TRUE(h.take_unanswered_offer().has_value());
  std::this_thread::sleep_for(1s);  // loopback gathering is done by then
  std::string offer;
  h.run([&](Session& s, const ctx::EngineCtx&) -> Action {
    offer = s.peers.at(PeerId{"chromium"})->pc->local_description()->sdp;
    co_return;
  });
  webrtc::testing::ChromiumViewer chromium;
  ASSERT_EQ(chromium.error(), "");
  const auto answer = chromium.answer(offer);
  ASSERT_TRUE(answer.has_value()) << chromium.error();
  h.run([&](Session& s, const ctx::EngineCtx&) -> Action {
    webrtc::PeerConnection* pc = s.peers.at(PeerId{"chromium"})->pc.get();
    auto description = webrtc::answer_from_sdp(*answer);
    EXPECT_TRUE(description.has_value());
    webrtc::SessionDescription* d = &*description;
    auto set = co_await webrtc::async::call<void>(
        [pc, d](auto done) { pc->set_remote_description(std::move(*d), std::move(done)); }, boost::asio::use_awaitable);
    EXPECT_TRUE(set.has_value());
  });
  auto clip = webrtc::testing::av1_frames(60);
  auto [tx, rx] = zarvo_core::channel::BoundedChannel<zarvo_media::encode::EncodedFrame>::create(zarvo_media::encode::FRAME_CHANNEL_CAPACITY);
  h.run([rx = std::make_shared<zarvo_media::encode::FrameReceiver>(std::move(rx))](
            Session& s, const ctx::EngineCtx& ctx) mutable -> Action {
    pipeline::spawn_video_writer(s.executor, std::move(*rx), s.video_tracks.subscribe(), ctx.events, s.video_gate);
    co_return;
  });
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (std::size_t i = 0; !stop; ++i) {
      (void)tx.send_blocking(
          {std::make_shared<const std::vector<std::uint8_t>>(clip[i % clip.size()]), i % clip.size() == 0, 33333us});
      std::this_thread::sleep_for(33ms);
    }
  });
  EXPECT_TRUE(eventually([&] {
    const auto stats = chromium.stats();
    return stats && stats->frames_decoded >= 30;
  }, 30s));
  stop = true;
  feeder.join();
}

// Twenty streams with two connected viewers each, every one ended with
// end_session: no child is left, and threads, descriptors and GStreamer
// pipelines return to where they were.
TEST_F(SessionE2e, EndingTwentySessionsLeavesNothingBehind) {
  ::setenv("GST_TRACERS", PIPELINE_TRACER, 1);
  with_sound();
  std::optional<SessionHarness> h;
  h.emplace(test_probe());
  // One warm-up stream, so GStreamer's and the runtime's lasting threads exist.
  const auto stream_once = [&] {
    h->run([&](Session& s, const ctx::EngineCtx&) -> Action {
      h->install_signaling(s);
      co_return;
    });
    auto& a = h->receiver(PeerId{"a"});
    auto& b = h->receiver(PeerId{"b"});
    go_live(*h, true);
    join(*h, "a");
    join(*h, "b");
    EXPECT_TRUE(eventually([&] { return a.decoded_video_frames() >= 5 && b.decoded_video_frames() >= 5; }));
    h->run([](Session& s, const ctx::EngineCtx&) -> Action {
      co_await end_session(s);
      EXPECT_TRUE(s.peers.empty());
    });
    h->forget_receivers();
  };
  stream_once();
  ASSERT_TRUE(eventually([] { return webrtc::testing::thread_count() == webrtc::testing::thread_count(); }));
  const int threads = webrtc::testing::thread_count();
  const std::size_t descriptors = zarvo_test::open_descriptors();
  const std::string descriptors_before = zarvo_test::describe_descriptors();
  const int pipelines = live_pipelines();
  ASSERT_GE(pipelines, 0) << "no leaks tracer";
  for (int i = 0; i < 20; ++i) stream_once();

  EXPECT_TRUE(zarvo_test::children_named("ffmpeg").empty());
  EXPECT_TRUE(zarvo_test::children_named("zarvo-sck-audio").empty());
  EXPECT_TRUE(eventually([&] { return webrtc::testing::thread_count() <= threads; }))
      << webrtc::testing::thread_count() << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return zarvo_test::open_descriptors() <= descriptors; }))
      << zarvo_test::open_descriptors() << " descriptors, " << descriptors << " before:\n"
      << descriptors_before << "now:\n" << zarvo_test::describe_descriptors();
  EXPECT_TRUE(eventually([&] { return live_pipelines() <= pipelines; }))
      << live_pipelines() << " GStreamer pipelines, " << pipelines << " before";
}

}  // namespace
}  // namespace zarvo_rtc::engine
