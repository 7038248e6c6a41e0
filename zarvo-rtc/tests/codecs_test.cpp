/*
 * Pins the codec table offered for each session video codec, and the two things derived from it.
 * Opus comes first, then the video entries, and each video entry carries the same four RTCP
 * feedback entries. The track's capability must match the first video entry, without feedback.
 * Parsing an SDP answer picks the selected video codec, and register_offered_codecs feeds the
 * table into the media engine in order, stopping at the first failure.
 */
#include "zarvo_rtc/codecs.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace zarvo_rtc::codecs;

// The offered codecs are a wire contract with every viewer: payload types,
// MIME types and format parameter lines, in registration order.
TEST(OfferedCodecs, RegistrationTablePerSessionCodec) {
  struct Row {
    MediaKind kind;
    int payload_type;
    std::string mime;
    std::uint32_t clock;
    std::uint16_t channels;
    std::string fmtp;
  };
  // The profile-level-id values are appended to this shared prefix, one per H264 entry.
  const std::string h264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
  const Row opus{MediaKind::Audio, 111, "audio/opus", 48000, 2, "minptime=10;useinbandfec=1"};
  const struct {
    VideoCodec codec;
    std::vector<Row> rows;
  } cases[] = {
      {VideoCodec::H264,
       {opus,
        {MediaKind::Video, 102, "video/H264", 90000, 0, h264 + "42e01f"},
        {MediaKind::Video, 103, "video/H264", 90000, 0, h264 + "42001f"},
        {MediaKind::Video, 104, "video/H264", 90000, 0, h264 + "64001f"},
        {MediaKind::Video, 105, "video/H264", 90000, 0, h264 + "4d001f"}}},
      {VideoCodec::Hevc, {opus, {MediaKind::Video, 126, "video/H265", 90000, 0, "profile-id=1"}}},
      {VideoCodec::Av1, {opus, {MediaKind::Video, 41, "video/AV1", 90000, 0, "profile-id=0"}}},
  };
  // Compared as a whole vector, so both the order and the empty second fields matter.
  const std::vector<RtcpFeedback> feedback{
      {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(debug_string(c.codec)));
    const auto got = offered_codecs(c.codec);
    ASSERT_EQ(got.size(), c.rows.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& want = c.rows[i];
      EXPECT_EQ(got[i].kind, want.kind) << i;
      EXPECT_EQ(got[i].payload_type, want.payload_type) << i;
      EXPECT_EQ(got[i].capability.mime_type, want.mime) << i;
      EXPECT_EQ(got[i].capability.clock_rate, want.clock) << i;
      EXPECT_EQ(got[i].capability.channels, want.channels) << i;
      EXPECT_EQ(got[i].capability.sdp_fmtp_line, want.fmtp) << i;
      const auto want_feedback =
          want.kind == MediaKind::Video ? feedback : std::vector<RtcpFeedback>{};
      EXPECT_EQ(got[i].capability.rtcp_feedback, want_feedback) << i;
    }
  }
}

// The track's capability must match a registered entry of the same codec, or
// the stack cannot bind the track to a payload type.
TEST(OfferedCodecs, VideoCapabilityMatchesTheFirstRegisteredEntry) {
  for (const auto codec : VideoCodec::all) {
    SCOPED_TRACE(std::string(debug_string(codec)));
    const auto cap = video_capability(codec);
    // Index 1 is the first video entry, because Opus sits at index 0 for every codec.
    const auto registered = offered_codecs(codec).at(1).capability;
    EXPECT_EQ(cap.mime_type, registered.mime_type);
    EXPECT_EQ(cap.clock_rate, 90000u);
    EXPECT_EQ(cap.channels, 0);
    EXPECT_EQ(cap.sdp_fmtp_line, registered.sdp_fmtp_line);
    EXPECT_TRUE(cap.rtcp_feedback.empty());
  }
  // The Opus capability must equal the table entry in full, including its feedback list.
  EXPECT_EQ(opus_capability(), offered_codecs(VideoCodec::Hevc).at(0).capability);
}

// The cases fix the rules. Only the last m=video line's payload types count, in the order listed.
// A type is chosen only if an rtpmap line for it follows that video line with no other m= line in
// between, and its encoding name is H264, H265, HEVC or AV1 in any case. Tokens split on any white
// space, and payload types match as exact text.
TEST(ParseSelectedVideoCodec, AnswerCases) {
  const struct {
    std::string name;
    std::string sdp;
    std::optional<VideoCodec> want;
  } cases[] = {
      {"first listed payload type without rtpmap is passed over",
       "v=0\nm=video 9 UDP/TLS/RTP/SAVPF 102 103\na=rtpmap:103 H264/90000\n", VideoCodec::H264},
      {"first listed payload type wins over rtpmap order",
       "m=video 9 UDP/TLS/RTP/SAVPF 126 41\na=rtpmap:41 AV1/90000\na=rtpmap:126 H265/90000\n",
       VideoCodec::Hevc},
      {"h265 in lower case", "m=video 9 RTP/AVP 126\na=rtpmap:126 h265/90000\n", VideoCodec::Hevc},
      {"hevc in lower case", "m=video 9 RTP/AVP 126\na=rtpmap:126 hevc/90000\n", VideoCodec::Hevc},
      {"av1 in lower case", "m=video 9 RTP/AVP 41\na=rtpmap:41 av1/90000\n", VideoCodec::Av1},
      {"encoding name without clock rate", "m=video 9 RTP/AVP 41\na=rtpmap:41 AV1\n",
       VideoCodec::Av1},
      {"unknown encoding names are ignored",
       "m=video 9 RTP/AVP 96 97\na=rtpmap:96 VP8/90000\na=rtpmap:97 H264/90000\n",
       VideoCodec::H264},
      {"rtpmap line with one token is ignored", "m=video 9 RTP/AVP 97\na=rtpmap:97\n",
       std::nullopt},
      {"rtpmap before the first video line is not used",
       "v=0\na=rtpmap:102 H264/90000\nm=video 9 UDP/TLS/RTP/SAVPF 102\n", std::nullopt},
      {"rtpmap after an audio line is not used",
       "m=video 9 UDP/TLS/RTP/SAVPF 102\nm=audio 9 UDP/TLS/RTP/SAVPF 102\n"
       "a=rtpmap:102 H264/90000\n",
       std::nullopt},
      {"rejected video section (no payload types)",
       "m=video 0 UDP/TLS/RTP/SAVPF\na=rtpmap:102 H264/90000\n", std::nullopt},
      {"a later rejected video line replaces the earlier list",
       "m=video 9 UDP/TLS/RTP/SAVPF 102\na=rtpmap:102 H264/90000\nm=video 0 UDP/TLS/RTP/SAVPF\n",
       std::nullopt},
      {"the last video line's payload types count",
       "m=video 9 RTP/AVP 102\na=rtpmap:102 H264/90000\nm=video 9 RTP/AVP 126\n"
       "a=rtpmap:126 H265/90000\n",
       VideoCodec::Hevc},
      {"no video line", "v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=rtpmap:111 opus/48000/2\n",
       std::nullopt},
      {"empty answer", "", std::nullopt},
      {"CRLF line endings",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 126\r\na=rtpmap:126 H265/90000\r\n", VideoCodec::Hevc},
      {"indented with spaces and tabs",
       "  m=video 9 UDP/TLS/RTP/SAVPF 41\n\t a=rtpmap:41 AV1/90000\t\n", VideoCodec::Av1},
      {"runs of white space between tokens, including non-ASCII spaces",
       "m=video  9\tRTP/AVP \xC2\xA0 103\na=rtpmap:103\xE3\x80\x80 H264/90000\n",
       VideoCodec::H264},
      {"payload types compare as exact text", "m=video 9 RTP/AVP 0102\na=rtpmap:102 H264/90000\n",
       std::nullopt},
      {"no final line feed", "m=video 9 RTP/AVP 102\na=rtpmap:102 H264/90000", VideoCodec::H264},
      {"video line shorter than seven bytes", "m=vide\na=rtpmap:102 H264/90000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_selected_video_codec(c.sdp), c.want) << c.name;
  }
}

}  // namespace

namespace {

using namespace zarvo_rtc::codecs;

// What reaches the stack's media engine is exactly the table, in its order.
TEST(RegisterOfferedCodecs, RegistersTheTableInOrder) {
  for (const VideoCodec codec : VideoCodec::all) {
    SCOPED_TRACE(std::string(debug_string(codec)));
    zarvo_rtc::webrtc::MediaEngine engine;
    ASSERT_TRUE(register_offered_codecs(engine, codec).has_value());
    EXPECT_EQ(engine.codecs(), offered_codecs(codec));
  }
  zarvo_rtc::webrtc::MediaEngine av1;
  ASSERT_TRUE(register_offered_codecs(av1, VideoCodec::Av1).has_value());
  ASSERT_EQ(av1.codecs().size(), 2u);
  EXPECT_EQ(av1.codecs()[0].payload_type, 111);
  EXPECT_EQ(av1.codecs()[1].payload_type, 41);
}

// A failing entry stops the registration there with the stack's text.
TEST(RegisterOfferedCodecs, StopsAtTheFirstFailure) {
  zarvo_rtc::webrtc::MediaEngine engine;
  // VP8 takes payload type 103 first. The H264 registration then adds 111 and 102, fails at 103,
  // and never tries 104 or 105, which leaves three entries.
  ASSERT_TRUE(engine.register_codec({"video/VP8", 90000, 0, "", {}}, 103, MediaKind::Video).has_value());
  const auto result = register_offered_codecs(engine, VideoCodec::H264);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_string(result.error()), "payload type 103 is already registered");
  ASSERT_EQ(engine.codecs().size(), 3u);
  EXPECT_EQ(engine.codecs()[1].payload_type, 111);
  EXPECT_EQ(engine.codecs()[2].payload_type, 102);
}

}  // namespace
