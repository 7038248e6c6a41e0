// The WebRTC stack against a real receiver: a GStreamer webrtcbin on
// loopback that answers our offer and decodes what arrives.
#include <algorithm>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clips.hpp"
#include "link.hpp"
#include "zarvo_rtc/h264_rtp.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Frame;
using testing::GstReceiver;
using testing::Link;
using testing::loopback;
using testing::Pacer;
using testing::wait_for;

CodecCapability opus() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}; }
CodecCapability h264() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
}

MediaEngine opus_and_h264() {
  MediaEngine engine;
  EXPECT_TRUE(engine.register_codec(opus(), 111, MediaKind::Audio));
  auto video = h264();
  video.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}};
  EXPECT_TRUE(engine.register_codec(video, 102, MediaKind::Video));
  return engine;
}

std::vector<std::shared_ptr<const Frame>> shared(std::vector<Frame> frames) {
  std::vector<std::shared_ptr<const Frame>> out;
  for (auto& f : frames) out.push_back(std::make_shared<const Frame>(std::move(f)));
  return out;
}

Sample sample_of(const std::shared_ptr<const Frame>& frame, std::chrono::nanoseconds duration) {
  return Sample{std::span<const std::uint8_t>(*frame), frame, std::chrono::system_clock::now(), duration};
}

// The clip's H.264 access units cut into RTP payloads by our packetizer, as
// the video writer cuts them.
std::vector<rtp::Payloads> h264_frames(int count) {
  std::vector<rtp::Payloads> out;
  for (const auto& unit : testing::h264_access_units(count)) {
    out.push_back(h264_rtp::packetize_h264(unit, rtp::RTP_PAYLOAD_MTU));
  }
  return out;
}

// Writes the `i`th frame (going round the clip) at 30 frames a second; the
// clip has a key frame every 30.
// A frame of `packets` payloads of `size` zero bytes, the last one marked:
// for tests that count packets, not pictures.
rtp::Payloads blank_frame(int packets, std::size_t size) {
  const std::shared_ptr<const std::uint8_t[]> bytes(new std::uint8_t[size]());
  std::vector<rtp::Payload> cut(std::size_t(packets), rtp::Payload{{bytes.get(), size}, false});
  cut.back().marker = true;
  return rtp::Payloads(bytes, cut);
}

Result<void> write_h264(RtpTrack& track, const std::vector<rtp::Payloads>& frames, int i) {
  return track.write_frame(frames[static_cast<std::size_t>(i) % frames.size()], static_cast<std::uint32_t>(i * 3000),
                           i % 30 == 0);
}

std::vector<std::string> lines_with(const std::string& sdp, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    auto end = sdp.find("\r\n", at);
    if (end == std::string::npos) end = sdp.size();
    const std::string line = sdp.substr(at, end - at);
    if (line.starts_with(prefix)) out.push_back(line);
    at = end + 2;
  }
  return out;
}

// Reads the sender's RTCP until `wanted` holds for one of its packet lists.
bool read_until(RtpSender& sender, const std::function<bool(const std::vector<rtcp::Packet>&)>& wanted) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    auto packets = wait_for<std::vector<rtcp::Packet>>([&](auto done) { sender.read_rtcp(std::move(done)); });
    if (!packets) return false;
    if (wanted(*packets)) return true;
  }
  return false;
}

TEST(PeerConnectionE2e, H264FramesAndOpusSamplesReachAReceiverThatDecodesThem) {
  const auto video_frames = h264_frames(60);
  const auto audio_packets = shared(testing::opus_packets(100));
  ASSERT_EQ(video_frames.size(), 60u);
  ASSERT_GE(audio_packets.size(), 100u);

  Link link(loopback(opus_and_h264()));
  auto video = RtpTrack::create(h264(), "video", "zarvo");
  auto audio = SampleTrack::create(opus(), "audio", "zarvo");
  auto video_sender = link.pc->add_track(video);
  auto audio_sender = link.pc->add_track(audio);
  ASSERT_TRUE(video_sender.has_value()) << to_string(video_sender.error());
  ASSERT_TRUE(audio_sender.has_value()) << to_string(audio_sender.error());
  EXPECT_EQ((*video_sender)->kind(), MediaKind::Video);
  EXPECT_EQ((*audio_sender)->kind(), MediaKind::Audio);
  ASSERT_FALSE(link.negotiate().empty());
  ASSERT_TRUE(link.connected());
  {
    Pacer video_pacer(33ms, [&](int i) {
      if (i < 60) {
        EXPECT_TRUE(write_h264(*video, video_frames, i));
      }
    });
    Pacer audio_pacer(20ms, [&](int i) {
      if (i < 100) {
        EXPECT_TRUE(audio->write_sample(sample_of(audio_packets[static_cast<std::size_t>(i)], 20ms)));
      }
    });
    EXPECT_TRUE(eventually([&] { return link.receiver->decoded_video_frames() >= 55; }))
        << link.receiver->decoded_video_frames() << " frames decoded";
    EXPECT_TRUE(eventually([&] { return link.receiver->decoded_audio_buffers() >= 90; }))
        << link.receiver->decoded_audio_buffers() << " audio buffers decoded";
  }
  link.pc->close();
  EXPECT_THAT(link.states(), ::testing::ElementsAre(PeerConnectionState::Connecting, PeerConnectionState::Connected,
                                                    PeerConnectionState::Closed));
  const auto late = write_h264(*video, video_frames, 0);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(to_string(late.error()), "connection closed");
}

// Candidates go out one by one with their media line and id; the end of
// gathering comes as a call without a candidate.
TEST(PeerConnectionE2e, LocalCandidatesTrickle) {
  auto pc = PeerConnection::create(loopback(opus_and_h264())).value();
  std::mutex mutex;
  std::vector<IceCandidateInit> candidates;
  int ends = 0;
  pc->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
    std::lock_guard lock(mutex);
    if (c) {
      candidates.push_back(*c);
    } else {
      ++ends;
    }
  });
  ASSERT_TRUE(pc->add_track(RtpTrack::create(h264(), "video", "zarvo")));
  ASSERT_TRUE(pc->add_track(SampleTrack::create(opus(), "audio", "zarvo")));
  EXPECT_FALSE(pc->local_description().has_value());
  auto offer = wait_for<SessionDescription>([&](auto done) { pc->create_offer(std::move(done)); });
  ASSERT_TRUE(offer.has_value());
  ASSERT_TRUE(wait_for<void>([&](auto done) { pc->set_local_description(*offer, std::move(done)); }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return ends > 0;
  }));
  std::lock_guard lock(mutex);
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) {
    EXPECT_THAT(c.candidate, ::testing::StartsWith("candidate:"));
    EXPECT_THAT(c.candidate, ::testing::HasSubstr(" 127.0.0.1 "));
    EXPECT_EQ(c.sdp_mline_index, std::optional<std::uint16_t>(0)) << "bundled on the first section";
    EXPECT_EQ(c.sdp_mid, std::optional<std::string>("video0"));
    EXPECT_FALSE(c.username_fragment.has_value());
  }
  const auto local = pc->local_description();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->type, SdpType::Offer);
  EXPECT_THAT(lines_with(local->sdp, "a=msid:"), ::testing::ElementsAre("a=msid:zarvo video", "a=msid:zarvo audio")) << local->sdp << "\nOFFER\n" << offer->sdp;
}

TEST(PeerConnectionE2e, AddTrackRefusesWhatItCannotSend) {
  auto pc = PeerConnection::create(loopback(opus_and_h264())).value();
  const auto once = RtpTrack::create(h264(), "video", "zarvo");
  ASSERT_TRUE(pc->add_track(once));
  auto other = PeerConnection::create(loopback(opus_and_h264())).value();
  other->close();
  MediaEngine av1_engine;
  ASSERT_TRUE(av1_engine.register_codec({"video/AV1", 90000, 0, "", {}}, 41, MediaKind::Video));
  auto av1 = PeerConnection::create(loopback(av1_engine)).value();
  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<RtpSender>>()> add;
    const char* error;
  };
  const Case cases[] = {
      {"codec not registered",
       [&] { return pc->add_track(RtpTrack::create({"video/H265", 90000, 0, "", {}}, "video", "zarvo")); },
       "codec video/H265 is not registered"},
      {"no payloader for the codec",
       [&] { return av1->add_track(SampleTrack::create({"video/AV1", 90000, 0, "", {}}, "video", "zarvo")); },
       "samples of video/AV1 cannot be packetized"},
      {"audio on an rtp track", [&] { return pc->add_track(RtpTrack::create(opus(), "audio", "zarvo")); },
       "codec audio/opus cannot go on an rtp track"},
      {"track added twice", [&] { return pc->add_track(once); }, "track video is already added"},
      {"closed connection", [&] { return other->add_track(RtpTrack::create(h264(), "video", "zarvo")); },
       "connection closed"},
  };
  for (const auto& c : cases) {
    const auto result = c.add();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(to_string(result.error()), c.error) << c.name;
  }
  // A track of no connection takes frames and sends nothing.
  const auto loose = SampleTrack::create(opus(), "audio", "zarvo");
  const Frame frame{0x78, 0x01};
  EXPECT_TRUE(loose->write_sample({frame, nullptr, {}, 20ms}));
  const auto loose_rtp = RtpTrack::create(h264(), "video", "zarvo");
  const std::shared_ptr<const std::uint8_t[]> bytes(new std::uint8_t[2]{0x09, 0x10});
  EXPECT_TRUE(loose_rtp->write_frame(rtp::Payloads(bytes, {{{bytes.get(), 2}, true}}), 0, true));
}

// GStreamer's SDP reader stops at a NUL byte and asserts on an empty text
// (a CRITICAL on standard error): such text is refused before it gets there.
TEST(PeerConnectionE2e, SdpThatIsEmptyOrHoldsANulByteIsRefusedBeforeGStreamerReadsIt) {
  auto pc = PeerConnection::create(loopback(opus_and_h264())).value();
  ASSERT_TRUE(pc->add_track(RtpTrack::create(h264(), "video", "zarvo")));
  const auto offer = wait_for<SessionDescription>([&](auto done) { pc->create_offer(std::move(done)); }).value();
  ASSERT_TRUE(wait_for<void>([&](auto done) { pc->set_local_description(offer, std::move(done)); }));
  const std::string answer = GstReceiver().answer(offer.sdp);
  ASSERT_TRUE(answer_from_sdp(answer).has_value());

  static std::atomic<int> criticals{0};
  const GLogFunc previous = g_log_set_default_handler(
      [](const gchar*, GLogLevelFlags level, const gchar*, gpointer) {
        if (level & G_LOG_LEVEL_CRITICAL) ++criticals;
      },
      nullptr);
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string sdp;
  } cases[] = {
      {"empty", ""},
      {"only a NUL byte", "\0"s},
      {"NUL before a whole answer", "\0"s + answer},
      {"whole answer, then a NUL and more", answer + "\0a=whatever\r\n"s},
      {"NUL inside the version line", "v=\0"s + answer.substr(3)},
  };
  for (const auto& c : cases) {
    const auto parsed = answer_from_sdp(c.sdp);
    EXPECT_FALSE(parsed.has_value()) << c.name;
    if (!parsed) {
      EXPECT_EQ(to_string(parsed.error()), "sdp answer does not parse") << c.name;
    }
    const auto applied = wait_for<void>([&](auto done) {
      pc->set_remote_description(SessionDescription{SdpType::Answer, c.sdp}, std::move(done));
    });
    EXPECT_FALSE(applied.has_value()) << c.name;
    if (!applied) {
      EXPECT_EQ(to_string(applied.error()), "sdp does not parse") << c.name;
    }
  }
  g_log_set_default_handler(previous, nullptr);
  EXPECT_EQ(criticals.load(), 0) << "GStreamer complained";
  EXPECT_TRUE(wait_for<void>([&](auto done) {
    pc->set_remote_description(answer_from_sdp(answer).value(), std::move(done));
  })) << "the connection still takes the real answer";
}

// The payloader makes only dynamic payload types (96-127): an Opus codec
// registered at 45 cannot be sent as samples. Refusing it must leave the
// connection as if it had never been tried: no media line of its own in the
// offer, and the next track keeps its own name and reaches the receiver.
TEST(PeerConnectionE2e, ATrackThatCannotLinkLeavesNothingBehind) {
  MediaEngine engine;
  ASSERT_TRUE(engine.register_codec(opus(), 45, MediaKind::Audio));
  ASSERT_TRUE(engine.register_codec(h264(), 102, MediaKind::Video));
  Link link(loopback(engine));
  const auto refused = link.pc->add_track(SampleTrack::create(opus(), "audio", "zarvo"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()), "track audio does not link: no common format");
  auto video = RtpTrack::create(h264(), "video", "zarvo");
  ASSERT_TRUE(link.pc->add_track(video));
  const std::string offer = link.negotiate();
  EXPECT_THAT(lines_with(offer, "m="), ::testing::ElementsAre(::testing::StartsWith("m=video ")));
  EXPECT_THAT(lines_with(offer, "a=msid:"), ::testing::ElementsAre("a=msid:zarvo video")) << offer;
  ASSERT_TRUE(link.connected());
  const auto frames = h264_frames(30);
  Pacer pacer(33ms, [&](int i) { (void)write_h264(*video, frames, i); });
  EXPECT_TRUE(eventually([&] { return link.receiver->decoded_video_frames() >= 20; }));
}

// A viewer that joins again is offered again on the connection it has: once
// when its first offer was never answered, once when it is connected already
// (renegotiation). Either way the answer to the new offer carries the media.
TEST(PeerConnectionE2e, ANewOfferOnAnExistingConnection) {
  const auto frames = h264_frames(30);
  for (const bool connected_before : {false, true}) {
    SCOPED_TRACE(connected_before ? "connected before" : "first offer unanswered");
    Link link(loopback(opus_and_h264()));
    auto video = RtpTrack::create(h264(), "video", "zarvo");
    ASSERT_TRUE(link.pc->add_track(video));
    ASSERT_TRUE(link.pc->add_track(SampleTrack::create(opus(), "audio", "zarvo")));
    Pacer pacer(33ms, [&](int i) { (void)write_h264(*video, frames, i); });
    std::string first;
    if (connected_before) {
      first = link.negotiate();
      ASSERT_FALSE(first.empty());
      ASSERT_TRUE(link.connected());
      ASSERT_TRUE(eventually([&] { return link.receiver->decoded_video_frames() >= 10; }));
    } else {
      const auto offer = wait_for<SessionDescription>([&](auto done) { link.pc->create_offer(std::move(done)); });
      ASSERT_TRUE(offer.has_value());
      ASSERT_TRUE(wait_for<void>([&](auto done) { link.pc->set_local_description(*offer, std::move(done)); }));
      first = offer->sdp;
    }
    const std::string again = link.negotiate();
    ASSERT_FALSE(again.empty()) << "the new offer, its answer and the remote description";
    EXPECT_EQ(lines_with(again, "m="), lines_with(first, "m=")) << "the same media sections";
    EXPECT_EQ(lines_with(again, "a=msid:"), lines_with(first, "a=msid:"));
    ASSERT_TRUE(link.connected());
    const int before = link.receiver->decoded_video_frames();
    EXPECT_TRUE(eventually([&] { return link.receiver->decoded_video_frames() >= before + 20; }))
        << link.receiver->decoded_video_frames() << " frames decoded, " << before << " before the new offer";
    EXPECT_EQ(link.pc->connection_state(), PeerConnectionState::Connected);
  }
}

// A viewer that joins while the host is idle gets a connection without
// tracks: its offer has no media section, and the receiver's answer to it is
// taken.
TEST(PeerConnectionE2e, AConnectionWithoutTracksOffersNoMedia) {
  Link link(loopback(opus_and_h264()));
  const std::string offer = link.negotiate();
  ASSERT_FALSE(offer.empty()) << "offer, answer and remote description";
  EXPECT_THAT(offer, ::testing::StartsWith("v=0\r\n"));
  EXPECT_THAT(lines_with(offer, "m="), ::testing::IsEmpty()) << offer;
  const auto local = link.pc->local_description();
  ASSERT_TRUE(local.has_value());
  EXPECT_THAT(lines_with(local->sdp, "m="), ::testing::IsEmpty());
  EXPECT_NE(link.pc->connection_state(), PeerConnectionState::Failed);
}

// Gathering keeps to the configured local addresses (see LocalCandidatesTrickle);
// an address the agent cannot use fails the connection's creation.
TEST(PeerConnectionE2e, ALocalAddressTheAgentCannotUseFailsCreation) {
  Configuration bad = loopback(opus_and_h264());
  bad.local_addresses = {"127.0.0.1", "not-an-address"};
  const auto refused = PeerConnection::create(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()), "local address not-an-address not accepted");
}

TEST(PeerConnectionE2e, DescriptionsAndCandidatesThatDoNotFit) {
  auto pc = PeerConnection::create(loopback(opus_and_h264())).value();
  ASSERT_TRUE(pc->add_track(RtpTrack::create(h264(), "video", "zarvo")));
  EXPECT_EQ(to_string(answer_from_sdp("this is no sdp").error()), "sdp answer does not parse");
  auto offer = wait_for<SessionDescription>([&](auto done) { pc->create_offer(std::move(done)); });
  ASSERT_TRUE(offer.has_value());
  const auto early = wait_for<void>([&](auto done) {
    pc->set_remote_description(SessionDescription{SdpType::Answer, offer->sdp}, std::move(done));
  });
  ASSERT_FALSE(early.has_value()) << "an answer before any offer was set";
  EXPECT_FALSE(to_string(early.error()).empty());
  const auto unknown = wait_for<void>([&](auto done) {
    pc->add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "nowhere", std::nullopt, std::nullopt},
                          std::move(done));
  });
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(to_string(unknown.error()), "candidate names no known media section");
  EXPECT_TRUE(wait_for<void>([&](auto done) { pc->add_ice_candidate({"", "video0", 0, std::nullopt}, std::move(done)); }))
      << "end of candidates";
  pc->close();
  const auto closed = wait_for<SessionDescription>([&](auto done) { pc->create_offer(std::move(done)); });
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(to_string(closed.error()), "connection closed");
}

// The receiver's reports about our video stream reach the video sender's
// read, narrowed to that stream; with a tenth of the packets lost on the way
// in, the reports say so.
TEST(PeerConnectionE2e, ReceiverReportsReachTheRtcpRead) {
  for (const bool lossy : {false, true}) {
    SCOPED_TRACE(lossy ? "lossy" : "clean");
    const auto frames = h264_frames(30);
    Link link(loopback(opus_and_h264()), GstReceiver::Options{.drop_every = lossy ? 10 : 0});
    auto video = RtpTrack::create(h264(), "video", "zarvo");
    auto audio = SampleTrack::create(opus(), "audio", "zarvo");
    auto sender = link.pc->add_track(video).value();
    ASSERT_TRUE(link.pc->add_track(audio));
    ASSERT_FALSE(link.negotiate().empty());
    ASSERT_TRUE(link.connected());
    Pacer pacer(33ms, [&](int i) { (void)write_h264(*video, frames, i); });
    const bool reported = read_until(*sender, [&](const std::vector<rtcp::Packet>& packets) {
      for (const auto& p : packets) {
        const auto* rr = std::get_if<rtcp::ReceiverReport>(&p);
        if (!rr || rr->reports.empty()) continue;
        for (const auto& block : rr->reports) {
          EXPECT_EQ(block.ssrc, sender->ssrc()) << "a report about another stream";
        }
        if (!lossy || rr->reports.front().fraction_lost > 0) return true;
      }
      return false;
    });
    EXPECT_TRUE(reported);
    if (lossy) {
      EXPECT_GT(link.receiver->dropped_rtp_packets(), 0);
    }
  }
}

// A video RTP track's packets leave on the direct way: they arrive although
// the viewer drops every tenth (what it reports lost is sent again), and its
// receiver reports answer our sender reports (their last-report field is set).
TEST(PeerConnectionE2e, AVideoRtpTrackArrivesWholeThroughLossAndItsSenderReportsAreAnswered) {
  Link link(loopback(opus_and_h264()), GstReceiver::Options{.drop_every = 10, .decode = false, .send_nacks = true});
  // Room for the viewer's NACKs and what is sent again before a packet is given up.
  link.receiver->set_latency(1500ms);
  auto video = RtpTrack::create(h264(), "video", "zarvo");
  auto sender = link.pc->add_track(video).value();
  ASSERT_FALSE(link.negotiate().empty());
  ASSERT_TRUE(link.connected());

  constexpr int FRAMES = 90;
  constexpr int PER_FRAME = 10;
  constexpr std::size_t SIZE = 1000;
  const rtp::Payloads payloads = blank_frame(PER_FRAME, SIZE);
  {
    Pacer pacer(33ms, [&](int i) {
      if (i >= FRAMES) return;
      EXPECT_TRUE(video->write_frame(payloads, static_cast<std::uint32_t>(i * 3000), i % 30 == 0));
    });
    // Without the retransmissions a tenth would be missing. Not every loss is
    // mended: the viewer asks late for the last ones, and drops a tenth of
    // what is sent again too.
    EXPECT_TRUE(eventually([&] { return link.receiver->other_rtp_buffers() >= FRAMES * PER_FRAME * 95 / 100; }))
        << link.receiver->other_rtp_buffers() << " of " << FRAMES * PER_FRAME << " packets arrived";
  }
  EXPECT_GE(link.receiver->dropped_rtp_packets(), FRAMES * PER_FRAME / 10 - PER_FRAME);
  EXPECT_TRUE(read_until(*sender, [&](const std::vector<rtcp::Packet>& packets) {
    for (const auto& p : packets) {
      const auto* rr = std::get_if<rtcp::ReceiverReport>(&p);
      if (!rr) continue;
      for (const auto& block : rr->reports) {
        if (block.ssrc == sender->ssrc() && block.last_sender_report != 0) return true;
      }
    }
    return false;
  }));
}

// With sound beside the direct video and a viewer that takes the
// retransmission stream, the video sender's reader still gets that viewer's
// receiver reports about the video, again and again, and they show the loss
// on the wire: what was sent again on the RTX stream is counted apart, so it
// does not hide the loss from the bitrate controller.
TEST(PeerConnectionE2e, WithSoundAndRetransmissionsTheVideoReportsShowTheLossOnTheWire) {
  const auto audio_packets = shared(testing::opus_packets(100));
  // A tenth of the video's own packets lost: counted over the sound as well,
  // the drops would fall on either stream by how their packets interleave.
  Link link(loopback(opus_and_h264()),
            GstReceiver::Options{.drop_every = 10, .drop_video_only = true, .decode = false, .send_nacks = true});
  link.receiver->set_latency(1500ms);
  auto video = RtpTrack::create(h264(), "video", "zarvo");
  auto audio = SampleTrack::create(opus(), "audio", "zarvo");
  auto video_sender = link.pc->add_track(video).value();
  auto audio_sender = link.pc->add_track(audio).value();
  const std::string offer = link.negotiate();
  ASSERT_FALSE(offer.empty());
  ASSERT_NE(offer.find(" rtx/"), std::string::npos) << "no retransmission stream offered";
  ASSERT_TRUE(link.connected());

  constexpr int PER_FRAME = 10;
  constexpr std::size_t SIZE = 1000;
  const rtp::Payloads payloads = blank_frame(PER_FRAME, SIZE);
  Pacer video_pacer(33ms, [&](int i) {
    (void)video->write_frame(payloads, static_cast<std::uint32_t>(i * 3000), i % 30 == 0);
  });
  Pacer audio_pacer(20ms, [&](int i) {
    (void)audio->write_sample(sample_of(audio_packets[static_cast<std::size_t>(i) % audio_packets.size()], 20ms));
  });
  // A tenth lost on the wire is a fraction of about 25/256 in each report;
  // after repair it would be close to 0.
  constexpr int REPORTS = 5;
  int lossy_reports = 0;
  int worst = 0;
  EXPECT_TRUE(read_until(*video_sender, [&](const std::vector<rtcp::Packet>& packets) {
    for (const auto& p : packets) {
      const auto* rr = std::get_if<rtcp::ReceiverReport>(&p);
      if (!rr) continue;
      for (const auto& block : rr->reports) {
        EXPECT_EQ(block.ssrc, video_sender->ssrc()) << "a report about another stream";
        worst = std::max<int>(worst, block.fraction_lost);
        if (block.fraction_lost >= 10) ++lossy_reports;
      }
    }
    return lossy_reports >= REPORTS;
  })) << lossy_reports << " reports about the video showed the loss (worst " << worst << "/256)";
  EXPECT_GT(link.receiver->dropped_rtp_packets(), 0);
  (void)audio_sender;
}

// A viewer that asks for its last 512 packets again every 10 ms gets at most
// half the stream again; a viewer beside it gets every packet, as soon as
// written, as if there were no storm.
TEST(PeerConnectionE2e, ANackStormGetsAtMostHalfTheStreamAgainAndLeavesTheOtherViewerAlone) {
  Link stormy(loopback(opus_and_h264()), GstReceiver::Options{.decode = false, .nack_storm_every = 10ms});
  Link calm(loopback(opus_and_h264()), GstReceiver::Options{.decode = false});
  auto stormy_video = RtpTrack::create(h264(), "video", "zarvo");
  auto calm_video = RtpTrack::create(h264(), "video", "zarvo");
  ASSERT_TRUE(stormy.pc->add_track(stormy_video));
  ASSERT_TRUE(calm.pc->add_track(calm_video));
  ASSERT_FALSE(stormy.negotiate().empty());
  ASSERT_FALSE(calm.negotiate().empty());
  ASSERT_TRUE(stormy.connected());
  ASSERT_TRUE(calm.connected());

  constexpr int FRAMES = 150;  // 5 s
  constexpr int PER_FRAME = 10;
  constexpr std::size_t SIZE = 1000;
  const rtp::Payloads payloads = blank_frame(PER_FRAME, SIZE);
  // Both viewers are sent the same: each a frame as soon as the other.
  const auto both_sent = [&] {
    return stormy_video->send_stats().frames_sent == FRAMES && calm_video->send_stats().frames_sent == FRAMES;
  };
  {
    Pacer pacer(33ms, [&](int i) {
      if (i >= FRAMES) return;
      const auto ts = static_cast<std::uint32_t>(i * 3000);
      EXPECT_TRUE(stormy_video->write_frame(payloads, ts, i % 30 == 0));
      EXPECT_TRUE(calm_video->write_frame(payloads, ts, i % 30 == 0));
    });
    ASSERT_TRUE(eventually(both_sent));
  }
  constexpr int SENT = FRAMES * PER_FRAME;
  ASSERT_TRUE(eventually([&] { return calm.receiver->wire_rtp_packets() >= SENT; }))
      << calm.receiver->wire_rtp_packets() << " of " << SENT;
  // The storm goes on after the stream: whatever it could still get, it gets now.
  const int nacks = stormy.receiver->storm_nacks();
  ASSERT_TRUE(eventually([&] { return stormy.receiver->storm_nacks() >= nacks + 20; }));

  // The storm raged at about a NACK per 10 ms, each for 527 packets.
  EXPECT_GE(stormy.receiver->storm_nacks(), FRAMES * 33 / 10 / 4) << "too few NACKs to call it a storm";
  const std::int64_t stream_bytes = calm.receiver->wire_rtp_bytes();
  const std::int64_t stormy_bytes = stormy.receiver->wire_rtp_bytes();
  EXPECT_LE(stormy_bytes, stream_bytes * 3 / 2) << stormy.receiver->wire_rtp_packets() << " packets to the stormy viewer";
  EXPECT_GE(stormy_bytes, stream_bytes * 5 / 4) << "half the stream again may go, and does";

  // The calm viewer: every packet once, no frame dropped, none held back.
  EXPECT_EQ(calm.receiver->wire_rtp_packets(), SENT);
  const auto stats = calm_video->send_stats();
  EXPECT_EQ(stats.frames_dropped, 0u);
  ASSERT_EQ(stats.recent_delays.size(), static_cast<std::size_t>(FRAMES));
  EXPECT_LT(*std::max_element(stats.recent_delays.begin(), stats.recent_delays.end()), 33ms)
      << "a frame waited for the socket";
}

// Audio through the pipeline and video the direct way number their packets
// from one counter: the viewer sees one transport-wide series, each number
// once, with no gaps but the packets that never arrived.
TEST(PeerConnectionE2e, AudioAndDirectVideoCarryOneTransportWideSeries) {
  const auto audio_packets = shared(testing::opus_packets(100));
  ASSERT_GE(audio_packets.size(), 100u);
  Link link(loopback(opus_and_h264()), GstReceiver::Options{.decode = false, .record_transport_sequence = true});
  auto video = RtpTrack::create(h264(), "video", "zarvo");
  auto audio = SampleTrack::create(opus(), "audio", "zarvo");
  auto video_sender = link.pc->add_track(video).value();
  auto audio_sender = link.pc->add_track(audio).value();
  ASSERT_FALSE(link.negotiate().empty());
  ASSERT_TRUE(link.connected());

  constexpr int FRAMES = 60;
  constexpr int PER_FRAME = 5;
  constexpr std::size_t SIZE = 900;
  const rtp::Payloads payloads = blank_frame(PER_FRAME, SIZE);
  auto count_of = [&](std::uint32_t ssrc) {
    int n = 0;
    for (const auto& p : link.receiver->transport_sequences()) n += p.ssrc == ssrc ? 1 : 0;
    return n;
  };
  {
    Pacer video_pacer(33ms, [&](int i) {
      if (i >= FRAMES) return;
      EXPECT_TRUE(video->write_frame(payloads, static_cast<std::uint32_t>(i * 3000), i == 0));
    });
    Pacer audio_pacer(20ms, [&](int i) {
      if (i < 100) {
        EXPECT_TRUE(audio->write_sample(sample_of(audio_packets[static_cast<std::size_t>(i)], 20ms)));
      }
    });
    EXPECT_TRUE(eventually([&] {
      return count_of(video_sender->ssrc()) >= FRAMES * PER_FRAME * 9 / 10 && count_of(audio_sender->ssrc()) >= 90;
    })) << count_of(video_sender->ssrc()) << " video and " << count_of(audio_sender->ssrc()) << " audio packets";
  }
  // Numbers in arrival order, unwrapped (a series may pass 65535).
  std::vector<std::int64_t> numbers;
  std::int64_t last = -1;
  for (const auto& p : link.receiver->transport_sequences()) {
    std::int64_t n = p.sequence;
    if (last >= 0) {
      n = last + static_cast<std::int16_t>(static_cast<std::uint16_t>(p.sequence - static_cast<std::uint16_t>(last)));
    }
    numbers.push_back(n);
    last = n;
  }
  std::sort(numbers.begin(), numbers.end());
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "a number sent twice";
  const auto span = numbers.back() - numbers.front() + 1;
  EXPECT_LE(span - static_cast<std::int64_t>(numbers.size()), span / 50)
      << numbers.size() << " packets over a span of " << span << " numbers";
}

// Closing fails the pending and later RTCP reads and the writes, and gives
// back every thread and socket the connection had.
TEST(PeerConnectionE2e, CloseEndsReadsAndLeavesNothingBehind) {
  const auto frames = h264_frames(10);
  {
    // Warm up what GStreamer keeps for the whole process (plugins, its own threads).
    Link warm(loopback(opus_and_h264()));
    ASSERT_TRUE(warm.pc->add_track(RtpTrack::create(h264(), "video", "zarvo")));
    ASSERT_FALSE(warm.negotiate().empty());
    ASSERT_TRUE(warm.connected());
  }
  ASSERT_TRUE(eventually([] { return testing::thread_count() == testing::thread_count(); }));
  const int threads_before = testing::thread_count();
  const int sockets_before = testing::socket_count();

  auto pc = PeerConnection::create(loopback(opus_and_h264())).value();
  std::shared_ptr<RtpTrack> video = RtpTrack::create(h264(), "video", "zarvo");
  std::shared_ptr<RtpSender> sender;
  {
    GstReceiver receiver;
    pc->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
      if (c) receiver.add_candidate(*c->sdp_mline_index, c->candidate);
    });
    std::weak_ptr<PeerConnection> weak = pc;
    receiver.on_candidate([weak](unsigned mline, std::string candidate) {
      if (auto p = weak.lock()) p->add_ice_candidate({candidate, std::nullopt, static_cast<std::uint16_t>(mline), {}}, [](auto) {});
    });
    sender = pc->add_track(video).value();
    auto offer = wait_for<SessionDescription>([&](auto done) { pc->create_offer(std::move(done)); }).value();
    ASSERT_TRUE(wait_for<void>([&](auto done) { pc->set_local_description(offer, std::move(done)); }));
    auto answer = answer_from_sdp(receiver.answer(offer.sdp)).value();
    ASSERT_TRUE(wait_for<void>([&](auto done) { pc->set_remote_description(answer, std::move(done)); }));
    ASSERT_TRUE(eventually([&] { return pc->connection_state() == PeerConnectionState::Connected; }));
    for (int i = 0; i < static_cast<int>(frames.size()); ++i) ASSERT_TRUE(write_h264(*video, frames, i));

    // Drain whatever RTCP came already, then wait on a read that close must end.
    for (;;) {
      auto next = std::make_shared<std::promise<Result<std::vector<rtcp::Packet>>>>();
      auto future = next->get_future();
      sender->read_rtcp([next](auto r) { next->set_value(std::move(r)); });
      if (future.wait_for(0ms) == std::future_status::ready) continue;
      pc->close();
      ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
      const auto ended = future.get();
      ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(to_string(ended.error()), "connection closed");
      break;
    }
  }
  const auto later = wait_for<std::vector<rtcp::Packet>>([&](auto done) { sender->read_rtcp(std::move(done)); });
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(to_string(later.error()), "connection closed");
  EXPECT_FALSE(write_h264(*video, frames, 0).has_value());
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::Closed);
  // The handles may outlive the connection; its resources may not.
  EXPECT_TRUE(eventually([&] { return testing::thread_count() <= threads_before; }))
      << testing::thread_count() << " threads, " << threads_before << " before";
  EXPECT_TRUE(eventually([&] { return testing::socket_count() <= sockets_before; }))
      << testing::socket_count() << " sockets, " << sockets_before << " before";
}

// A stopped sender's reads fail while the connection goes on.
TEST(PeerConnectionE2e, StoppedSenderEndsItsReads) {
  auto pc = PeerConnection::create(loopback(opus_and_h264())).value();
  auto sender = pc->add_track(RtpTrack::create(h264(), "video", "zarvo")).value();
  auto pending = std::make_shared<std::promise<Result<std::vector<rtcp::Packet>>>>();
  sender->read_rtcp([pending](auto r) { pending->set_value(std::move(r)); });
  sender->stop();
  auto future = pending->get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(to_string(future.get().error()), "rtp sender stopped");
  EXPECT_NE(pc->connection_state(), PeerConnectionState::Closed);
}

}  // namespace
}  // namespace zarvo_rtc::webrtc
