#include "sdp.hpp"

#include <algorithm>
#include <charconv>

namespace zarvo_rtc::webrtc::sdp {
namespace {

std::vector<std::string_view> lines_of(std::string_view sdp) {
  std::vector<std::string_view> out;
  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    auto line = sdp.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
  }
  return out;
}

// The payload type that an "a=<attribute>:<pt> ..." line is about.
std::optional<int> payload_type_of(std::string_view line, std::string_view attribute) {
  if (!line.starts_with(attribute)) return std::nullopt;
  line.remove_prefix(attribute.size());
  int pt = -1;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pt);
  if (ec != std::errc{} || (end != line.data() + line.size() && *end != ' ')) return std::nullopt;
  return pt;
}

}  // namespace

std::string rewrite_offer(std::string_view sdp, const std::vector<RegisteredCodec>& codecs,
                          const std::vector<std::optional<SectionTrack>>& tracks) {
  std::string out;
  int section = -1;
  std::optional<MediaKind> kind;
  const SectionTrack* track = nullptr;
  auto registered = [&](int pt) -> const RegisteredCodec* {
    for (const auto& c : codecs) {
      if (kind && c.kind == *kind && c.payload_type == pt) return &c;
    }
    return nullptr;
  };
  auto emit = [&](std::string_view line) {
    out.append(line);
    out.append("\r\n");
  };
  for (const auto line : lines_of(sdp)) {
    if (line.starts_with("m=")) {
      ++section;
      kind = line.starts_with("m=audio") ? std::optional{MediaKind::Audio}
             : line.starts_with("m=video") ? std::optional{MediaKind::Video}
                                           : std::nullopt;
      const auto i = static_cast<std::size_t>(section);
      track = i < tracks.size() && tracks[i] ? &*tracks[i] : nullptr;
      emit(line);
      continue;
    }
    if (section >= 0) {
      if (const auto pt = payload_type_of(line, "a=rtcp-fb:"); pt && registered(*pt)) continue;
      if (const auto pt = payload_type_of(line, "a=fmtp:"); pt && registered(*pt)) continue;
      if (track && line.starts_with("a=msid:")) continue;
      if (track && line.starts_with("a=ssrc:")) {
        const auto msid = line.find(" msid:");
        if (msid != std::string_view::npos) {
          emit(std::string(line.substr(0, msid)) + " msid:" + track->stream_id + " " + track->track_id);
          continue;
        }
      }
    }
    emit(line);
    if (section < 0) continue;
    if (const auto pt = payload_type_of(line, "a=rtpmap:")) {
      if (const auto* codec = registered(*pt)) {
        if (!codec->capability.sdp_fmtp_line.empty()) emit("a=fmtp:" + std::to_string(*pt) + " " + codec->capability.sdp_fmtp_line);
        for (const auto& fb : codec->capability.rtcp_feedback) {
          std::string fb_line = "a=rtcp-fb:" + std::to_string(*pt) + " " + fb.type;
          if (!fb.parameter.empty()) fb_line += " " + fb.parameter;
          emit(fb_line);
        }
      }
    }
    if (track && line.starts_with("a=mid:")) emit("a=msid:" + track->stream_id + " " + track->track_id);
  }
  return out;
}

std::vector<std::string> media_ids(std::string_view sdp) {
  std::vector<std::string> out;
  for (const auto line : lines_of(sdp)) {
    if (line.starts_with("m=")) out.emplace_back();
    else if (!out.empty() && line.starts_with("a=mid:") && out.back().empty()) out.back() = line.substr(6);
  }
  return out;
}

}  // namespace zarvo_rtc::webrtc::sdp
