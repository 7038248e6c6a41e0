// The WebRTC stack against a real receiver: a GStreamer webrtcbin on
// loopback that answers our offer and decodes what arrives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "clips.hpp"
#include "gst_receiver.hpp"
#include "zarvo_rtc/webrtc.hpp"

namespace zarvo_rtc::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::GstReceiver;
using testing::eventually;

template <class T>
Result<T> wait_for(const std::function<void(Completion<T>)>& start) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  start([promise](Result<T> r) { promise->set_value(std::move(r)); });
  auto future = promise->get_future();
  if (future.wait_for(20s) != std::future_status::ready) return std::unexpected(Error("no completion"));
  return future.get();
}

const std::vector<RtcpFeedback> kVideoFeedback{{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};

CodecCapability opus() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}; }
CodecCapability h264(const char* profile) {
  return {"video/H264", 90000, 0,
          std::string("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=") + profile, {}};
}

MediaEngine opus_and_h264() {
  MediaEngine engine;
  EXPECT_TRUE(engine.register_codec(opus(), 111, MediaKind::Audio));
  std::uint8_t pt = 102;
  for (const char* profile : {"42e01f", "42001f", "64001f", "4d001f"}) {
    auto cap = h264(profile);
    cap.rtcp_feedback = kVideoFeedback;
    EXPECT_TRUE(engine.register_codec(cap, pt++, MediaKind::Video));
  }
  return engine;
}

Configuration loopback(MediaEngine engine) {
  Configuration config;
  config.media_engine = std::move(engine);
  config.local_addresses = {"127.0.0.1"};
  return config;
}

Sample sample_of(const std::shared_ptr<const Frame>& frame, std::chrono::nanoseconds duration) {
  return Sample{std::span<const std::uint8_t>(*frame), frame, std::chrono::system_clock::now(), duration};
}

// Our connection and a receiver, with trickled candidates and the state history.
struct Link {
  std::shared_ptr<PeerConnection> pc;
  std::unique_ptr<GstReceiver> receiver;
  std::mutex mutex;
  std::vector<PeerConnectionState> states;
  int end_of_candidates = 0;

  explicit Link(Configuration config, GstReceiver::Options options = {})
      : pc(PeerConnection::create(std::move(config)).value()),
        receiver(std::make_unique<GstReceiver>(options)) {
    pc->on_connection_state_change([this](PeerConnectionState s) {
      std::lock_guard lock(mutex);
      states.push_back(s);
    });
    GstReceiver* rx = receiver.get();
    pc->on_ice_candidate([this, rx](std::optional<IceCandidateInit> c) {
      if (!c) {
        std::lock_guard lock(mutex);
        ++end_of_candidates;
        return;
      }
      rx->add_candidate(c->sdp_mline_index.value_or(0), c->candidate);
    });
    std::weak_ptr<PeerConnection> weak = pc;
    receiver->on_candidate([weak](unsigned mline, std::string candidate) {
      if (auto p = weak.lock()) {
        p->add_ice_candidate({std::move(candidate), std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt},
                             [](Result<void>) {});
      }
    });
  }

  // Offer, answer; returns the offer's SDP.
  std::string negotiate() {
    auto offer = wait_for<SessionDescription>([&](auto done) { pc->create_offer(std::move(done)); });
    EXPECT_TRUE(offer.has_value()) << offer.error().text();
    auto set = wait_for<void>([&](auto done) { pc->set_local_description(*offer, std::move(done)); });
    EXPECT_TRUE(set.has_value()) << set.error().text();
    const std::string answer = receiver->answer(offer->sdp);
    EXPECT_FALSE(answer.empty());
    auto description = answer_from_sdp(answer);
    EXPECT_TRUE(description.has_value());
    auto applied = wait_for<void>([&](auto done) { pc->set_remote_description(*description, std::move(done)); });
    EXPECT_TRUE(applied.has_value()) << applied.error().text();
    return offer->sdp;
  }

  bool connected() {
    return eventually([&] { return pc->connection_state() == PeerConnectionState::Connected; });
  }

  std::vector<PeerConnectionState> history() {
    std::lock_guard lock(mutex);
    return states;
  }
};

// Writes frames in real time on a thread of its own until stopped.
class Pacer {
 public:
  template <class Write>
  Pacer(std::chrono::milliseconds period, Write write)
      : thread_([this, period, write] {
          for (int i = 0; !stop_; ++i) {
            write(i);
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~Pacer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::shared_ptr<const Frame>> shared(std::vector<Frame> frames) {
  std::vector<std::shared_ptr<const Frame>> out;
  for (auto& f : frames) out.push_back(std::make_shared<const Frame>(std::move(f)));
  return out;
}

TEST(PeerConnectionE2e, H264AndOpusSamplesReachAReceiverThatDecodesThem) {
  const auto video_frames = shared(testing::h264_access_units(60));
  const auto audio_packets = shared(testing::opus_packets(100));
  ASSERT_EQ(video_frames.size(), 60u);
  ASSERT_GE(audio_packets.size(), 100u);

  Link link(loopback(opus_and_h264()));
  auto video = SampleTrack::create(h264("42e01f"), "video", "zarvo");
  auto audio = SampleTrack::create(opus(), "audio", "zarvo");
  auto video_sender = link.pc->add_track(video);
  auto audio_sender = link.pc->add_track(audio);
  ASSERT_TRUE(video_sender.has_value()) << video_sender.error().text();
  ASSERT_TRUE(audio_sender.has_value()) << audio_sender.error().text();
  EXPECT_EQ((*video_sender)->kind(), MediaKind::Video);
  EXPECT_EQ((*audio_sender)->kind(), MediaKind::Audio);
  link.negotiate();
  ASSERT_TRUE(link.connected());

  {
    std::atomic<int> written{0};
    Pacer video_pacer(33ms, [&](int i) {
      if (i < 60 && video->write_sample(sample_of(video_frames[static_cast<std::size_t>(i)], 33333us))) ++written;
    });
    Pacer audio_pacer(20ms, [&](int i) {
      if (i < 100 && audio->write_sample(sample_of(audio_packets[static_cast<std::size_t>(i)], 20ms))) ++written;
    });
    EXPECT_TRUE(eventually([&] { return link.receiver->decoded_video_frames() >= 55; }))
        << link.receiver->decoded_video_frames() << " frames decoded";
    EXPECT_TRUE(eventually([&] { return link.receiver->decoded_audio_buffers() >= 90; }))
        << link.receiver->decoded_audio_buffers() << " audio buffers decoded";
  }
  link.pc->close();
  EXPECT_THAT(link.history(), ::testing::ElementsAre(PeerConnectionState::Connecting, PeerConnectionState::Connected,
                                                     PeerConnectionState::Closed));
  EXPECT_EQ(video->write_sample(sample_of(video_frames[0], 33ms)).error().text(), "connection closed");
}

}  // namespace
}  // namespace zarvo_rtc::webrtc
