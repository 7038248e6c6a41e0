#pragma once
// The go-live settings as the four select lists offer them, and the texts
// the window shows for rates.
//
//   Selections s;                       // 1920x1080, 30, 10 Mbps, H.264
//   s.bitrate.selected = 0;             // "2.5 Mbps"
//   GoLiveSettings g = read_settings(s);  // g.kbps == 2500
//   mbps_text(g.kbps);                  // "2.5 Mbps"
//
// A select is a fixed list of static rows and at most one selected row; the
// window's drop-down lists write the selection, read_settings reads it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarvo_media/probe.hpp"
#include "zarvo_rtc/engine.hpp"

namespace zarvo::ui {

inline constexpr std::array<std::string_view, 3> RESOLUTION_ROWS{"1280x720", "1920x1080", "2560x1440"};
inline constexpr std::array<std::string_view, 3> FRAMERATE_ROWS{"24", "30", "60"};
inline constexpr std::array<std::string_view, 7> BITRATE_ROWS{"2.5 Mbps", "6 Mbps",  "10 Mbps", "15 Mbps",
                                                              "20 Mbps",  "25 Mbps", "30 Mbps"};
inline constexpr std::array<std::string_view, 3> CODEC_ROWS{"H.264", "HEVC", "AV1"};

// What a go-live uses when a select has no selected row or its text does not
// parse: the engine's defaults.
using zarvo_rtc::engine::DEFAULT_FPS;
using zarvo_rtc::engine::DEFAULT_HEIGHT;
using zarvo_rtc::engine::DEFAULT_KBPS;
using zarvo_rtc::engine::DEFAULT_WIDTH;

// One select list: static rows, at most one selected (counted from 0).
struct Select {
  std::span<const std::string_view> rows;
  std::optional<std::size_t> selected;

  // The selected row's text; none when nothing (or no existing row) is selected.
  std::optional<std::string_view> selected_text() const;
};

// The four selects of the settings card with their start-up selections.
struct Selections {
  Select resolution{RESOLUTION_ROWS, 1};
  Select framerate{FRAMERATE_ROWS, 1};
  Select bitrate{BITRATE_ROWS, 2};
  Select codec{CODEC_ROWS, 0};
};

struct GoLiveSettings {
  std::uint32_t width = DEFAULT_WIDTH;
  std::uint32_t height = DEFAULT_HEIGHT;
  std::uint32_t fps = DEFAULT_FPS;
  std::uint32_t kbps = DEFAULT_KBPS;
  zarvo_media::probe::VideoCodec codec = zarvo_media::probe::VideoCodec::H264;
  friend bool operator==(const GoLiveSettings&, const GoLiveSettings&) = default;
};

// An unsigned 32-bit decimal number, an optional leading "+", nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// "WxH": each piece parsed on its own; a missing or bad piece takes its default.
std::pair<std::uint32_t, std::uint32_t> parse_resolution(std::string_view text);
std::uint32_t parse_fps(std::string_view text);
// The first word (split at Unicode white space) as Mbps, times 1000, rounded
// half away from zero and saturated to 0..UINT32_MAX (NaN gives 0).
std::uint32_t parse_kbps(std::string_view text);
// "AV1" and "HEVC"; anything else is H.264.
zarvo_media::probe::VideoCodec parse_codec(std::string_view text);

GoLiveSettings read_settings(const Selections& s);

// "10.0 Mbps": kbps / 1000 with one digit after the point.
std::string mbps_text(std::uint32_t kbps);
// "10.0 Mbps" when both are equal, else "4.0/10.0 Mbps".
std::string mbps_text(std::uint32_t kbps, std::uint32_t max_kbps);

}  // namespace zarvo::ui
