/*
 * Edits and reads SDP text line by line, as string_views into the caller's text. lines_of splits
 * on LF and strips a trailing CR. sections_of groups the lines from each m= line on. words_of and
 * number split fields and parse them. rtx_pairing matches the offer's and the answer's sections by
 * position. rewrite_offer streams the offer through once, tracking the current section's index,
 * kind and track. media_ids collects each section's mid.
 */
#include "sdp.hpp"

#include <algorithm>
#include <charconv>

namespace zarvo_rtc::webrtc::sdp {
namespace {

// Empty lines in the middle are kept, and a trailing newline yields no empty last line.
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
  // The number must end the line or be followed by a space: "a=fmtp:97 apt=96" gives 97,
  // "a=fmtp:97x" gives nothing.
  if (ec != std::errc{} || (end != line.data() + line.size() && *end != ' ')) return std::nullopt;
  return pt;
}

// The lines of each media section (from its m= line on), in order.
std::vector<std::vector<std::string_view>> sections_of(std::string_view sdp) {
  std::vector<std::vector<std::string_view>> out;
  for (const auto line : lines_of(sdp)) {
    // Lines before the first m= line, at session level, belong to no section and are left out.
    if (line.starts_with("m=")) out.emplace_back();
    if (!out.empty()) out.back().push_back(line);
  }
  return out;
}

// Space-separated words of a line.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto space = line.find(' ');
    // A zero position means an empty word from a repeated space, which is skipped; tabs do not
    // split.
    if (space != 0) out.push_back(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must parse, so "96;" is no number.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether the section has "a=rtpmap:<pt> rtx/..." for `pt`.
bool maps_rtx(const std::vector<std::string_view>& section, int pt) {
  return std::any_of(section.begin(), section.end(), [pt](std::string_view line) {
    if (payload_type_of(line, "a=rtpmap:") != pt) return false;
    const auto words = words_of(line);
    // For example, "a=rtpmap:97 rtx/90000" splits into exactly two words.
    return words.size() == 2 && words[1].starts_with("rtx/");
  });
}

}  // namespace

std::optional<RtxPairing> rtx_pairing(std::string_view offer, std::string_view answer, std::uint32_t ssrc,
                                      std::uint8_t payload_type) {
  const auto offered = sections_of(offer);
  const auto answered = sections_of(answer);
  // Sections pair up by position; sections past the end of the shorter list are ignored.
  for (std::size_t i = 0; i < offered.size() && i < answered.size(); ++i) {
    std::optional<std::uint32_t> rtx_ssrc;
    std::optional<int> rtx_pt;
    for (const auto line : offered[i]) {
      if (line.starts_with("a=ssrc-group:FID ")) {
        const auto words = words_of(line.substr(std::string_view("a=ssrc-group:FID ").size()));
        // For "a=ssrc-group:FID 1111 2222" with ssrc 1111, rtx_ssrc becomes 2222; a later matching
        // group overwrites it.
        if (words.size() == 2 && number<std::uint32_t>(words[0]) == ssrc) rtx_ssrc = number<std::uint32_t>(words[1]);
      }
      if (const auto pt = payload_type_of(line, "a=fmtp:")) {
        const auto words = words_of(line);
        // An fmtp line with no parameters cannot name an apt.
        if (words.size() < 2) continue;
        // Parameters "apt=<pt>" among others, separated by ';'.
        std::string_view params = words[1];
        while (!params.empty()) {
          const auto semicolon = params.find(';');
          const auto param = params.substr(0, semicolon);
          // With payload_type 96, "a=fmtp:97 apt=96;rtx-time=3000" sets rtx_pt to 97.
          if (param.starts_with("apt=") && number<int>(param.substr(4)) == int{payload_type}) rtx_pt = *pt;
          params = semicolon == std::string_view::npos ? std::string_view{} : params.substr(semicolon + 1);
        }
      }
    }
    // A section that lacks the group, the apt or the rtx rtpmap is passed over, and the search
    // goes on.
    if (!rtx_ssrc || !rtx_pt || !maps_rtx(offered[i], *rtx_pt)) continue;
    // front() is the section's m= line, since sections_of starts each section there.
    const auto m_line = words_of(answered[i].front());
    // Payload types start at the fourth word: "m=video 9 UDP/TLS/RTP/SAVPF 96 97".
    const bool listed = m_line.size() > 3 && std::any_of(m_line.begin() + 3, m_line.end(), [&](std::string_view w) {
                          return number<int>(w) == *rtx_pt;
                        });
    // The first offered section with a complete pairing decides the result: if the answer refuses
    // it, later sections are not tried.
    if (!listed || !maps_rtx(answered[i], *rtx_pt)) return std::nullopt;
    return RtxPairing{static_cast<std::uint8_t>(*rtx_pt), *rtx_ssrc};
  }
  return std::nullopt;
}

std::string rewrite_offer(std::string_view sdp, const std::vector<RegisteredCodec>& codecs,
                          const std::vector<std::optional<SectionTrack>>& tracks) {
  std::string out;
  // -1 until the first m= line, so session-level lines pass through untouched.
  int section = -1;
  std::optional<MediaKind> kind;
  const SectionTrack* track = nullptr;
  // Only codecs of the current section's kind count; sections that are neither audio nor video
  // have no kind, so nothing there is registered.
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
      // A section past the end of tracks, or with no track, keeps its msid lines.
      track = i < tracks.size() && tracks[i] ? &*tracks[i] : nullptr;
      emit(line);
      continue;
    }
    if (section >= 0) {
      // The stack's own feedback and fmtp lines for registered types are dropped here and replaced
      // after the rtpmap line.
      if (const auto pt = payload_type_of(line, "a=rtcp-fb:"); pt && registered(*pt)) continue;
      if (const auto pt = payload_type_of(line, "a=fmtp:"); pt && registered(*pt)) continue;
      if (track && line.starts_with("a=msid:")) continue;
      if (track && line.starts_with("a=ssrc:")) {
        const auto msid = line.find(" msid:");
        if (msid != std::string_view::npos) {
          // For example, "a=ssrc:1111 msid:a b" becomes "a=ssrc:1111 msid:<stream_id> <track_id>".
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
    // The a=msid line dropped above is written again right after a=mid.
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
