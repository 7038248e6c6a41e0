/*
 * Describes the codecs a viewer's peer connection offers and reads back which video codec an
 * answer chose. offered_codecs lists Opus first, then either every H264_ENTRIES profile for H.264
 * or the single HEVC or AV1 entry, each video entry carrying video_feedback();
 * register_offered_codecs hands that list to the media engine. parse_selected_video_codec scans
 * SDP text line by line and maps the payload types of the video section to a codec through their
 * rtpmap lines.
 */
#include "zarvo_rtc/codecs.hpp"

#include <fmt/format.h>

#include "zarvo_core/text.hpp"
#include "zarvo_rtc_webrtc/rtp.hpp"

namespace zarvo_rtc::codecs {
namespace {

constexpr std::string_view H264_FMTP_TEMPLATE =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id={}";

// Calls f with each run of text between runs of Unicode white space, in order.
template <class F>
void for_each_token(std::string_view s, F&& f) {
  // Tokens are cut only at valid scalars that are white space; an invalid one is stepped over by
  // its reported length and stays part of its token.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = zarvo_core::text::next_scalar(s.substr(i));
    if (c.valid && zarvo_core::text::is_white_space(c.value)) {
      if (i > start) {
        f(s.substr(start, i - start));
      }
      start = i + c.length;
    }
    i += c.length;
  }
  if (s.size() > start) {
    f(s.substr(start));
  }
}

std::optional<VideoCodec> codec_of_encoding(std::string_view name) {
  // Only ASCII letters are upper-cased, so "h264" and "Hevc" match and other case forms do not.
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (upper == "H264") {
    return VideoCodec::H264;
  }
  if (upper == "H265" || upper == "HEVC") {
    return VideoCodec::Hevc;
  }
  if (upper == "AV1") {
    return VideoCodec::Av1;
  }
  return std::nullopt;
}

RegisteredCodec video_entry(std::uint8_t payload_type, std::string mime_type, std::string fmtp) {
  return {MediaKind::Video, payload_type,
          CodecCapability{std::move(mime_type), rtp::VIDEO_CLOCK_RATE, 0, std::move(fmtp),
                          video_feedback()}};
}

}  // namespace

std::string h264_fmtp_line(std::string_view profile_level_id) {
  return fmt::format(fmt::runtime(H264_FMTP_TEMPLATE), profile_level_id);
}

CodecCapability opus_capability() {
  return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
}

CodecCapability video_capability(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::Hevc:
      return {"video/H265", rtp::VIDEO_CLOCK_RATE, 0, "profile-id=1", {}};
    case VideoCodec::Av1:
      return {"video/AV1", rtp::VIDEO_CLOCK_RATE, 0, "profile-id=0", {}};
    case VideoCodec::H264:
      break;
  }
  // H.264 uses the first H264_ENTRIES profile; unlike video_entry, these capabilities carry no
  // RTCP feedback.
  return {"video/H264", rtp::VIDEO_CLOCK_RATE, 0, h264_fmtp_line(H264_ENTRIES[0].profile_level_id), {}};
}

std::vector<RtcpFeedback> video_feedback() {
  return {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
}

std::vector<RegisteredCodec> offered_codecs(VideoCodec codec) {
  std::vector<RegisteredCodec> out;
  out.push_back({MediaKind::Audio, OPUS_PAYLOAD_TYPE, opus_capability()});
  switch (codec) {
    case VideoCodec::H264:
      for (const auto& entry : H264_ENTRIES) {
        out.push_back(
            video_entry(entry.payload_type, "video/H264", h264_fmtp_line(entry.profile_level_id)));
      }
      break;
    case VideoCodec::Hevc:
    case VideoCodec::Av1: {
      auto cap = video_capability(codec);
      const auto pt = codec == VideoCodec::Hevc ? HEVC_PAYLOAD_TYPE : AV1_PAYLOAD_TYPE;
      out.push_back(video_entry(pt, std::move(cap.mime_type), std::move(cap.sdp_fmtp_line)));
      break;
    }
  }
  return out;
}

webrtc::Result<void> register_offered_codecs(webrtc::MediaEngine& engine, VideoCodec codec) {
  for (const auto& entry : offered_codecs(codec)) {
    auto registered = engine.register_codec(entry.capability, entry.payload_type, entry.kind);
    // The first failure is returned at once; codecs registered before it stay registered.
    if (!registered) return registered;
  }
  return {};
}

std::optional<VideoCodec> parse_selected_video_codec(std::string_view sdp) {
  bool in_video = false;
  std::vector<std::string_view> payload_types;
  std::vector<std::pair<std::string_view, VideoCodec>> mapped;

  std::size_t start = 0;
  while (start <= sdp.size()) {
    const std::size_t nl = sdp.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? sdp.size() : nl;
    const std::string_view line = zarvo_core::text::trim_white_space(sdp.substr(start, end - start));
    start = end + 1;

    if (line.starts_with("m=")) {
      // Each video m-line replaces the payload type list, so the last video section's order
      // counts; tokens 0 to 2 are media, port and protocol, e.g. "m=video 9 UDP/TLS/RTP/SAVPF 96
      // 97" keeps 96 and 97.
      in_video = line.size() >= 7 && line.substr(2, 5) == "video";
      if (in_video) {
        payload_types.clear();
        std::size_t index = 0;
        for_each_token(line.substr(2), [&](std::string_view token) {
          if (index++ >= 3) {
            payload_types.push_back(token);
          }
        });
      }
    } else if (in_video && line.starts_with("a=rtpmap:")) {
      std::string_view first;
      std::string_view second;
      std::size_t index = 0;
      for_each_token(line.substr(9), [&](std::string_view token) {
        if (index == 0) {
          first = token;
        } else if (index == 1) {
          second = token;
        }
        ++index;
      });
      if (index >= 2) {
        // "a=rtpmap:97 H264/90000" maps 97 to H264; unknown encodings are not recorded, and
        // mappings from earlier video sections are kept.
        if (auto codec = codec_of_encoding(second.substr(0, second.find('/')))) {
          mapped.emplace_back(first, *codec);
        }
      }
    }
  }

  // The first payload type in m-line order with a known encoding wins: with 96 mapped to VP8 and
  // 97 to H264, the result is H264; no match gives none.
  for (const auto pt : payload_types) {
    for (const auto& [mapped_pt, codec] : mapped) {
      if (mapped_pt == pt) {
        return codec;
      }
    }
  }
  return std::nullopt;
}

}  // namespace zarvo_rtc::codecs
