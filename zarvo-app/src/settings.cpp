/*
 * Turns the texts of the selected rows into go-live numbers and formats rates back into text.
 * read_settings takes each select's text, falling back to the start-up row's text when nothing is
 * selected, and passes it to the matching parser. Each parser falls back to the engine default
 * when its text does not parse. Bitrate rows are read as decimal Mbps and kept as whole kbps.
 */
#include "zarvo/ui/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "zarvo_core/text.hpp"

namespace zarvo::ui {

using zarvo_media::probe::VideoCodec;

// An index past the end of the rows gives none, the same as no selection.
std::optional<std::string_view> Select::selected_text() const {
  if (!selected || *selected >= rows.size()) return std::nullopt;
  return rows[*selected];
}

// The digit check keeps a minus sign, a space or a second "+" away from from_chars. Example: "+30"
// gives 30; "30 " gives none because of the trailing text, and "4294967296" gives none because it
// is out of range.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Example: "1280x720" gives 1280 and 720; "1280" has no "x", so the height is the default;
// "1280x720x3" reads 720 and ignores the rest; "x720" gets the default width.
std::pair<std::uint32_t, std::uint32_t> parse_resolution(std::string_view text) {
  const auto x = text.find('x');
  const std::string_view first = text.substr(0, x);
  std::optional<std::uint32_t> height;
  if (x != std::string_view::npos) {
    std::string_view rest = text.substr(x + 1);
    height = parse_u32(rest.substr(0, rest.find('x')));
  }
  return {parse_u32(first).value_or(DEFAULT_WIDTH), height.value_or(DEFAULT_HEIGHT)};
}

std::uint32_t parse_fps(std::string_view text) { return parse_u32(text).value_or(DEFAULT_FPS); }

namespace {

// Skips leading white space, then takes code points up to the next white space; an invalid
// sequence never counts as white space, so it ends the skip and becomes part of the word.
std::string_view first_word(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto s = zarvo_core::text::next_scalar(text.substr(start));
    if (!(s.valid && zarvo_core::text::is_white_space(s.value))) break;
    start += s.length;
  }
  std::size_t end = start;
  while (end < text.size()) {
    const auto s = zarvo_core::text::next_scalar(text.substr(end));
    if (s.valid && zarvo_core::text::is_white_space(s.value)) break;
    end += s.length;
  }
  return text.substr(start, end - start);
}

// Takes at most one sign, then from_chars must use up the whole rest. Example: "2.5" gives 2.5 and
// "-1" gives -1, while "+-1" and "2.5x" give none.
std::optional<float> parse_f32(std::string_view word) {
  bool negative = false;
  if (word.starts_with('+') || word.starts_with('-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  // A sign is taken above; from_chars would accept a second one.
  if (word.empty() || word.front() == '+' || word.front() == '-') return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (end != word.data() + word.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // The syntax is right; strtof rounds to infinity or zero as a decimal reader does.
    value = std::strtof(std::string{word}.c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

// Example: "2.5 Mbps" reads 2.5, and times 1000 gives 2500; "0.0004" rounds to 0; a negative word
// gives 0; a first word that is not a number gives the default.
std::uint32_t parse_kbps(std::string_view text) {
  const auto v = parse_f32(first_word(text));
  if (!v) return DEFAULT_KBPS;
  const float kbps = std::round(*v * 1000.0f);
  if (std::isnan(kbps) || kbps <= 0.0f) return 0;
  // 2^32 is exact in float, and the largest float below it, 4294967040, fits in 32 bits, so the
  // cast below always fits.
  if (kbps >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(kbps);
}

// Exact, case-sensitive match: "av1" or "H.265" is read as H.264.
VideoCodec parse_codec(std::string_view text) {
  if (text == "AV1") return VideoCodec::Av1;
  if (text == "HEVC") return VideoCodec::Hevc;
  return VideoCodec::H264;
}

// With no selected codec row, the struct's default H.264 stays.
GoLiveSettings read_settings(const Selections& s) {
  GoLiveSettings g;
  std::tie(g.width, g.height) = parse_resolution(s.resolution.selected_text().value_or("1920x1080"));
  g.fps = parse_fps(s.framerate.selected_text().value_or("30"));
  g.kbps = parse_kbps(s.bitrate.selected_text().value_or("10 Mbps"));
  if (auto codec = s.codec.selected_text()) g.codec = parse_codec(*codec);
  return g;
}

// Example: 2500 gives "2.5 Mbps".
std::string mbps_text(std::uint32_t kbps) {
  return fmt::format("{:.1f} Mbps", static_cast<float>(kbps) / 1000.0f);
}

// Example: 4000 and 10000 give "4.0/10.0 Mbps".
std::string mbps_text(std::uint32_t kbps, std::uint32_t max_kbps) {
  if (kbps == max_kbps) return mbps_text(kbps);
  return fmt::format("{:.1f}/{:.1f} Mbps", static_cast<float>(kbps) / 1000.0f,
                     static_cast<float>(max_kbps) / 1000.0f);
}

}  // namespace zarvo::ui
