// The engine's writes through real peer connections: the offered codecs as
// a viewer sees them in the offer, and frames written per viewer arriving at
// a GStreamer receiver that decodes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chromium_viewer.hpp"
#include "clips.hpp"
#include "link.hpp"
#include "zarvo_rtc/codecs.hpp"
#include "zarvo_rtc/engine/audio.hpp"
#include "zarvo_rtc/video_out.hpp"

namespace zarvo_rtc {
namespace {

using namespace std::chrono_literals;
using codecs::VideoCodec;
using webrtc::testing::eventually;
using webrtc::testing::Link;
using webrtc::testing::loopback;
using webrtc::testing::Pacer;
using webrtc::testing::wait_for;

// The two tracks one viewer gets: its own video output, and an Opus sample track.
struct Viewer {
  std::shared_ptr<video_out::VideoOut> video;
  std::shared_ptr<webrtc::SampleTrack> audio;
};

// A viewer's connection as the engine builds it: the offered codecs, the
// video output of the codec and the Opus track, both attached.
std::pair<webrtc::Configuration, Viewer> viewer_for(VideoCodec codec) {
  webrtc::MediaEngine engine;
  // Registers the payload types offered for this codec on a new media engine; the offer test below
  // checks what this puts in the SDP.
  EXPECT_TRUE(codecs::register_offered_codecs(engine, codec));
  Viewer v{video_out::VideoOut::create(codecs::video_capability(codec), codec),
           webrtc::SampleTrack::create(codecs::opus_capability(), "audio", "zarvo")};
  return {loopback(std::move(engine)), v};
}

// One frame to this viewer only.
void write_frame(video_out::VideoOut& out, const video_out::FrameBytes& bytes) {
  // Wraps the shared frame bytes and writes them through this viewer's video output alone.
  video_out::OutgoingFrame frame(bytes);
  video_out::write_video_frame(out, frame);
}

// Video is added before audio. The offer test expects the video media section first and the audio
// section second.
void attach(webrtc::PeerConnection& pc, const Viewer& v) {
  ASSERT_TRUE(pc.add_track(v.video->track()).has_value());
  ASSERT_TRUE(pc.add_track(v.audio).has_value());
}

// The media sections of an SDP text, each as its lines.
std::vector<std::vector<std::string>> sections_of(const std::string& sdp) {
  // Lines before the first m= line belong to the session part and are dropped. A last line without
  // CRLF ends at the text's end, and at then runs past the size, ending the loop.
  std::vector<std::vector<std::string>> out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    auto end = sdp.find("\r\n", at);
    if (end == std::string::npos) end = sdp.size();
    const std::string line = sdp.substr(at, end - at);
    at = end + 2;
    if (line.starts_with("m=")) out.emplace_back();
    if (!out.empty()) out.back().push_back(line);
  }
  return out;
}

std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

TEST(OfferedCodecsInTheOffer, ExactlyTheRegisteredPayloadTypesParametersAndFeedback) {
  for (const VideoCodec codec : VideoCodec::all) {
    SCOPED_TRACE(std::string(debug_string(codec)));
    auto [config, viewer] = viewer_for(codec);
    auto pc = webrtc::PeerConnection::create(std::move(config)).value();
    attach(*pc, viewer);
    const auto offer = wait_for<webrtc::SessionDescription>([&](auto done) { pc->create_offer(std::move(done)); });
    ASSERT_TRUE(offer.has_value()) << to_string(offer.error());
    const auto sections = sections_of(offer->sdp);
    ASSERT_EQ(sections.size(), 2u) << offer->sdp;
    const auto& video = sections[0];
    const auto& audio = sections[1];

    std::vector<std::string> video_pts;
    for (const auto& entry : codecs::offered_codecs(codec)) {
      if (entry.kind == codecs::MediaKind::Audio) continue;
      const std::string pt = std::to_string(entry.payload_type);
      video_pts.push_back(pt);
      // substr(6) strips the "video/" prefix of the MIME type, leaving the name written in rtpmap,
      // for example "H264".
      const std::string name = entry.capability.mime_type.substr(6);
      EXPECT_THAT(with_prefix(video, "a=rtpmap:" + pt + " "), ::testing::ElementsAre("a=rtpmap:" + pt + " " + name + "/90000"));
      EXPECT_THAT(with_prefix(video, "a=fmtp:" + pt + " "),
                  ::testing::ElementsAre("a=fmtp:" + pt + " " + entry.capability.sdp_fmtp_line));
      // ElementsAre is ordered: each registered video type must carry exactly these four feedback
      // lines in this order.
      EXPECT_THAT(with_prefix(video, "a=rtcp-fb:" + pt + " "),
                  ::testing::ElementsAre("a=rtcp-fb:" + pt + " goog-remb", "a=rtcp-fb:" + pt + " ccm fir",
                                         "a=rtcp-fb:" + pt + " nack", "a=rtcp-fb:" + pt + " nack pli"));
    }
    // The m= line: the registered types in order, then the one retransmission
    // type that resends the first of them.
    ASSERT_THAT(video[0], ::testing::StartsWith("m=video 9 UDP/TLS/RTP/SAVPF "));
    std::vector<std::string> listed;
    {
      // The tokens after the fixed m=video prefix are the payload types, in listed order.
      std::istringstream tokens(video[0].substr(std::string("m=video 9 UDP/TLS/RTP/SAVPF ").size()));
      for (std::string t; tokens >> t;) listed.push_back(t);
    }
    // One more than the registered video types: the last token is the retransmission type, which
    // the apt parameter ties to the first registered type.
    ASSERT_EQ(listed.size(), video_pts.size() + 1) << video[0];
    EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end() - 1), video_pts);
    const std::string rtx = listed.back();
    EXPECT_THAT(with_prefix(video, "a=rtpmap:" + rtx + " "), ::testing::ElementsAre("a=rtpmap:" + rtx + " rtx/90000"));
    EXPECT_THAT(with_prefix(video, "a=fmtp:" + rtx + " "), ::testing::ElementsAre("a=fmtp:" + rtx + " apt=" + video_pts[0]));
    EXPECT_THAT(with_prefix(video, "a=rtcp-fb:" + rtx + " "), ::testing::IsEmpty());
    EXPECT_THAT(with_prefix(video, "a=msid:"), ::testing::ElementsAre("a=msid:zarvo video"));

    // Audio must offer exactly payload type 111, with Opus at 48000 Hz and two channels.
    EXPECT_EQ(audio[0], "m=audio 0 UDP/TLS/RTP/SAVPF 111");
    EXPECT_THAT(with_prefix(audio, "a=rtpmap:"), ::testing::ElementsAre("a=rtpmap:111 OPUS/48000/2"));
    EXPECT_THAT(with_prefix(audio, "a=fmtp:"), ::testing::ElementsAre("a=fmtp:111 minptime=10;useinbandfec=1"));
    EXPECT_THAT(with_prefix(audio, "a=rtcp-fb:"), ::testing::IsEmpty()) << "no NACK on audio";
    EXPECT_THAT(with_prefix(audio, "a=msid:"), ::testing::ElementsAre("a=msid:zarvo audio"));

    // Both sections must carry exactly one header extension, the transport-wide congestion control
    // one at id 1.
    for (const auto* section : {&video, &audio}) {
      EXPECT_THAT(with_prefix(*section, "a=extmap:"),
                  ::testing::ElementsAre("a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
    }
  }
}

// Each codec's frames, written the way the engine's writers write them,
// arrive at the viewer: H.264 and HEVC decode; AV1 (no depayloader in this
// GStreamer) arrives as RTP; Opus decodes.
TEST(MediaWrites, FramesOfEveryCodecReachAViewer) {
  // 100 Opus packets at 20 ms make two seconds of audio; 45 video frames at 33 ms make about one
  // and a half.
  const std::vector<webrtc::testing::Frame> opus = webrtc::testing::opus_packets(100);
  for (const VideoCodec codec : VideoCodec::all) {
    SCOPED_TRACE(std::string(debug_string(codec)));
    std::vector<video_out::FrameBytes> frames;
    auto clip = codec == VideoCodec::H264   ? webrtc::testing::h264_access_units(45)
                : codec == VideoCodec::Hevc ? webrtc::testing::hevc_access_units(45)
                                            : webrtc::testing::av1_frames(45);
    ASSERT_EQ(clip.size(), 45u);
    // Frames are moved into shared const vectors, the frame-bytes form that the writers take.
    for (auto& f : clip) frames.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(f)));
    std::vector<video_out::FrameBytes> packets;
    for (const auto& p : opus) packets.push_back(std::make_shared<const std::vector<std::uint8_t>>(p));

    auto [config, viewer] = viewer_for(codec);
    Link link(std::move(config));
    attach(*link.pc, viewer);
    ASSERT_FALSE(link.negotiate().empty());
    ASSERT_TRUE(link.connected());
    {
      Pacer video(33ms, [&](int i) {
        // Guards the index, since the pacer's counter can pass the 45 prepared frames while the
        // checks wait.
        if (i < 45) write_frame(*viewer.video, frames[static_cast<std::size_t>(i)]);
      });
      Pacer audio(20ms, [&](int i) {
        if (i < 100) engine::audio::write_audio_frame(*viewer.audio, packets[static_cast<std::size_t>(i)], 20ms);
      });
      if (codec == VideoCodec::Av1) {
        // AV1 is counted as RTP buffers, at least one per frame. H.264 and HEVC must decode at
        // least 40 of 45 frames, and audio at least 90 of 100 packets.
        EXPECT_TRUE(eventually([&] { return link.receiver->other_rtp_buffers() >= 45; }))
            << link.receiver->other_rtp_buffers() << " AV1 packets";
      } else {
        EXPECT_TRUE(eventually([&] { return link.receiver->decoded_video_frames() >= 40; }))
            << link.receiver->decoded_video_frames() << " frames decoded";
      }
      EXPECT_TRUE(eventually([&] { return link.receiver->decoded_audio_buffers() >= 90; }))
          << link.receiver->decoded_audio_buffers() << " audio buffers decoded";
    }
  }
}

// A browser decodes what the writers send, cut by our packetizers.
TEST(MediaWrites, ChromiumDecodesH264AndAv1) {
  // HEVC is not in this list; only H.264 and AV1 are checked in Chromium.
  for (const VideoCodec codec : {VideoCodec::H264, VideoCodec::Av1}) {
    SCOPED_TRACE(std::string(debug_string(codec)));
    std::vector<video_out::FrameBytes> frames;
    for (auto& f : codec == VideoCodec::H264 ? webrtc::testing::h264_access_units(60) : webrtc::testing::av1_frames(60)) {
      frames.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(f)));
    }
    ASSERT_EQ(frames.size(), 60u);
    auto [config, viewer] = viewer_for(codec);
    auto pc = webrtc::PeerConnection::create(std::move(config)).value();
    attach(*pc, viewer);
    std::atomic<bool> gathered{false};
    // A call with no candidate marks the end of gathering. The test waits for it, so the local
    // description handed to the browser already holds all candidates.
    pc->on_ice_candidate([&](std::optional<webrtc::IceCandidateInit> c) {
      if (!c) gathered = true;
    });
    const auto offer = wait_for<webrtc::SessionDescription>([&](auto done) { pc->create_offer(std::move(done)); });
    ASSERT_TRUE(offer.has_value());
    ASSERT_TRUE(wait_for<void>([&](auto done) { pc->set_local_description(*offer, std::move(done)); }));
    ASSERT_TRUE(eventually([&] { return gathered.load(); }));
    const auto local = pc->local_description();
    ASSERT_TRUE(local.has_value());

    webrtc::testing::ChromiumViewer chromium;
    ASSERT_EQ(chromium.error(), "");
    const auto answer = chromium.answer(local->sdp);
    ASSERT_TRUE(answer.has_value()) << chromium.error();
    const auto description = webrtc::answer_from_sdp(*answer);
    ASSERT_TRUE(description.has_value());
    ASSERT_TRUE(wait_for<void>([&](auto done) { pc->set_remote_description(*description, std::move(done)); }));
    // Frames are written only once the connection state is Connected.
    ASSERT_TRUE(eventually([&] { return pc->connection_state() == webrtc::PeerConnectionState::Connected; }));

    Pacer video(33ms, [&](int i) {
      // The index wraps with modulo 60, so writing goes on for as long as the wait for 30 decoded
      // frames lasts.
      write_frame(*viewer.video, frames[static_cast<std::size_t>(i) % frames.size()]);
    });
    std::optional<webrtc::testing::ChromiumViewer::Stats> stats;
    EXPECT_TRUE(eventually([&] {
      stats = chromium.stats();
      return stats && stats->frames_decoded >= 30;
    })) << (stats ? std::to_string(stats->frames_decoded) + " frames decoded, state " + stats->state : chromium.error());
    ASSERT_TRUE(stats.has_value());
    // The browser's decoder stats must name the codec that was written, which shows it decoded
    // this codec.
    EXPECT_EQ(stats->codec, codec == VideoCodec::H264 ? "video/H264" : "video/AV1");
    pc->close();
  }
}

}  // namespace
}  // namespace zarvo_rtc
