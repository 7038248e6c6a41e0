#include "zarvo_rtc/codecs.hpp"

#include <fmt/format.h>

namespace zarvo_rtc::codecs {
namespace {

constexpr std::string_view kH264FmtpTemplate =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id={}";
constexpr std::uint32_t kVideoClockRate = 90000;

// Byte length of the Unicode white-space character that starts at s[i] (UTF-8),
// or 0 when none does.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
  };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) {
    return 1;
  }
  if (c0 == 0xC2) {
    return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (c0 == 0xE1) {
    return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;  // U+1680
  }
  if (c0 == 0xE2) {
    const unsigned c1 = b(1);
    const unsigned c2 = b(2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;  // U+205F
  }
  if (c0 == 0xE3) {
    return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;  // U+3000
  }
  return 0;
}

// Byte length of the Unicode white-space character that ends s, or 0.
std::size_t white_space_before_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (white_space_at(s, s.size() - len) == len) {
      return len;
    }
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = s.empty() ? 0 : white_space_at(s, 0)) {
    s.remove_prefix(n);
  }
  while (std::size_t n = white_space_before_end(s)) {
    s.remove_suffix(n);
  }
  return s;
}

// Calls f with each run of non-white-space text, in order.
template <class F>
void for_each_token(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = white_space_at(s, i)) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && white_space_at(s, i) == 0) {
      ++i;
    }
    f(s.substr(start, i - start));
  }
}

std::optional<VideoCodec> codec_of_encoding(std::string_view name) {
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
          CodecCapability{std::move(mime_type), kVideoClockRate, 0, std::move(fmtp),
                          video_feedback()}};
}

}  // namespace

std::string h264_fmtp_line(std::string_view profile_level_id) {
  return fmt::format(fmt::runtime(kH264FmtpTemplate), profile_level_id);
}

CodecCapability opus_capability() {
  return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
}

CodecCapability video_capability(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::Hevc:
      return {"video/H265", kVideoClockRate, 0, "profile-id=1", {}};
    case VideoCodec::Av1:
      return {"video/AV1", kVideoClockRate, 0, "profile-id=0", {}};
    case VideoCodec::H264:
      break;
  }
  return {"video/H264", kVideoClockRate, 0, h264_fmtp_line(H264_ENTRIES[0].profile_level_id), {}};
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
    const std::string_view line = trim(sdp.substr(start, end - start));
    start = end + 1;

    if (line.starts_with("m=")) {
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
        if (auto codec = codec_of_encoding(second.substr(0, second.find('/')))) {
          mapped.emplace_back(first, *codec);
        }
      }
    }
  }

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
