#pragma once
// The codecs a viewer's peer connection offers: Opus and the session's video
// codec, with fixed payload types, format parameters and RTCP feedback; and the
// reading of a viewer's answer for the video codec it accepted.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_media/probe.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::codecs {

using zarvo_media::probe::VideoCodec;

// The WebRTC stack's codec records.
using webrtc::CodecCapability;
using webrtc::MediaKind;
using webrtc::RegisteredCodec;
using webrtc::RtcpFeedback;

inline constexpr std::uint8_t OPUS_PAYLOAD_TYPE = 111;
inline constexpr std::uint8_t HEVC_PAYLOAD_TYPE = 126;
inline constexpr std::uint8_t AV1_PAYLOAD_TYPE = 41;

// The H.264 entries, in registration order: payload type and profile-level-id.
struct H264Entry {
  std::uint8_t payload_type;
  std::string_view profile_level_id;
};
inline constexpr std::array<H264Entry, 4> H264_ENTRIES{{
    {102, "42e01f"},
    {103, "42001f"},
    {104, "64001f"},
    {105, "4d001f"},
}};

// The format parameter line of an H.264 entry with this profile-level-id.
std::string h264_fmtp_line(std::string_view profile_level_id);

// The audio codec of every viewer: "audio/opus", 48000 Hz, 2 channels,
// "minptime=10;useinbandfec=1", no feedback.
CodecCapability opus_capability();

// The capability of the viewer's video track for a codec (no feedback entries).
CodecCapability video_capability(VideoCodec codec);

// The feedback list every registered video codec carries, in order:
// goog-remb, ccm fir, nack, nack pli.
std::vector<RtcpFeedback> video_feedback();

// What a session with this video codec registers, in registration order:
// Opus, then the four H.264 entries, or the one HEVC or AV1 entry.
std::vector<RegisteredCodec> offered_codecs(VideoCodec codec);

// Registers offered_codecs(codec) with a new connection's media engine, in
// order. The first failure is returned with the stack's text; the entries
// after it are not registered.
webrtc::Result<void> register_offered_codecs(webrtc::MediaEngine& engine, VideoCodec codec);

// The video codec a viewer's SDP answer accepted: the codec of the first
// payload type on the last "m=video" line that has a recognised rtpmap line
// (H264; H265 or HEVC; AV1, any case) inside a video section. None when there
// is no video line, it lists no payload type, or no rtpmap matches. Lines may
// end in CRLF and may be indented.
std::optional<VideoCodec> parse_selected_video_codec(std::string_view sdp);

}  // namespace zarvo_rtc::codecs
