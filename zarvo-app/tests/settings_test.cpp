/*
 * Checks how the settings card's text rows become go-live settings. A Selections holds an optional
 * selected row for each of resolution, framerate, bitrate and codec, and read_settings turns them
 * into a GoLiveSettings. The parsers are tested on their own, down to whitespace, signs, overflow
 * and case, and read_settings is tested for its start-up rows and its fallback to the defaults
 * when a row is missing or cannot be read. mbps_text does the reverse, turning kbps into a label.
 */
#include "zarvo/ui/settings.hpp"

#include <gtest/gtest.h>

namespace {
using namespace zarvo::ui;
using zarvo_media::probe::VideoCodec;

TEST(Settings, StartUpSelectionsAreFullHd30TenMbpsH264) {
  const Selections s;
  EXPECT_EQ(s.resolution.selected_text(), "1920x1080");
  EXPECT_EQ(s.framerate.selected_text(), "30");
  EXPECT_EQ(s.bitrate.selected_text(), "10 Mbps");
  EXPECT_EQ(s.codec.selected_text(), "H.264");
  // The fields run width, height, fps, kbps, codec, so the defaults are 1920x1080 at 30 fps, 10000
  // kbps, H.264.
  EXPECT_EQ(read_settings(s), (GoLiveSettings{1920, 1080, 30, 10000, VideoCodec::H264}));
}

TEST(Settings, NoSelectedRowUsesTheDefaults) {
  Selections s;
  s.resolution.selected = std::nullopt;
  s.framerate.selected = std::nullopt;
  s.bitrate.selected = std::nullopt;
  s.codec.selected = std::nullopt;
  EXPECT_EQ(read_settings(s), (GoLiveSettings{1920, 1080, 30, 10000, VideoCodec::H264}));
  // An index past the end of the row list falls back the same way as no selection.
  s.resolution.selected = 99;  // no such row
  EXPECT_EQ(read_settings(s).width, 1920u);
}

TEST(Settings, EveryRowReadsAsItsValue) {
  const std::uint32_t kbps[] = {2500, 6000, 10000, 15000, 20000, 25000, 30000};
  // The kbps values follow BITRATE_ROWS in order, so a row added there needs its value added here.
  for (std::size_t i = 0; i < BITRATE_ROWS.size(); ++i) {
    EXPECT_EQ(parse_kbps(BITRATE_ROWS[i]), kbps[i]) << BITRATE_ROWS[i];
  }
  Selections s;
  s.resolution.selected = 2;
  s.framerate.selected = 2;
  s.codec.selected = 2;
  // Bitrate keeps its start-up row, which is why kbps stays 10000.
  EXPECT_EQ(read_settings(s), (GoLiveSettings{2560, 1440, 60, 10000, VideoCodec::Av1}));
  s.codec.selected = 1;
  EXPECT_EQ(read_settings(s).codec, VideoCodec::Hevc);
}

TEST(Settings, ResolutionPiecesFallBackOneByOne) {
  struct Case {
    std::string_view text;
    std::uint32_t w, h;
  };
  // Each half of "WxH" falls back on its own: "x720" keeps height 720 with the default width. Text
  // after a second x is ignored. A leading space, a value beyond uint32 or an uppercase X fails
  // that half or both.
  const Case cases[] = {
      {"1280x720", 1280, 720},   {"+640x+480", 640, 480}, {"x720", 1920, 720},     {"1280", 1280, 1080},
      {"1280x", 1280, 1080},     {"axb", 1920, 1080},     {"1280x720x3", 1280, 720}, {" 1280x720", 1920, 720},
      {"4294967296x1", 1920, 1}, {"-1x-1", 1920, 1080},   {"", 1920, 1080},        {"1280X720", 1920, 1080},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_resolution(c.text), std::pair(c.w, c.h)) << c.text;
  }
}

TEST(Settings, NumbersAndRates) {
  EXPECT_EQ(parse_fps("60"), 60u);
  EXPECT_EQ(parse_fps("+24"), 24u);
  // Only one leading plus is accepted, and nothing may trail the digits; otherwise the result is
  // 30.
  EXPECT_EQ(parse_fps("++24"), 30u);
  EXPECT_EQ(parse_fps("24 "), 30u);
  EXPECT_EQ(parse_fps("4294967295"), 4294967295u);

  struct Case {
    std::string_view text;
    std::uint32_t kbps;
  };
  // Leading spaces, tabs and a no-break space are skipped, and fractions are scaled to kbps.
  // Negative values and NaN give 0, while infinite or huge values stop at the uint32 maximum. No
  // number, a comma decimal or a double sign gives 10000.
  const Case cases[] = {
      {"2.5 Mbps", 2500},     {"  6\tMbps", 6000},       {"\u00a012 Mbps", 12000}, {"0.0004", 0},
               {"-3 Mbps", 0},            {"NaN", 0},               {"inf", 4294967295u},
      {"1e400", 4294967295u}, {"5000000 Mbps", 4294967295u}, {"+1.5", 1500},      {"Mbps", 10000},
      {"", 10000},            {"   ", 10000},            {"1,5 Mbps", 10000},      {"--1", 10000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_kbps(c.text), c.kbps) << c.text;
  }
  EXPECT_EQ(parse_codec("AV1"), VideoCodec::Av1);
  EXPECT_EQ(parse_codec("HEVC"), VideoCodec::Hevc);
  // Codec names match case-sensitively, and anything else gives H.264.
  EXPECT_EQ(parse_codec("hevc"), VideoCodec::H264);
}

TEST(Settings, MbpsTexts) {
  EXPECT_EQ(mbps_text(10000), "10.0 Mbps");
  EXPECT_EQ(mbps_text(2500), "2.5 Mbps");
  EXPECT_EQ(mbps_text(0), "0.0 Mbps");
  // With a target, the label shows current/target; when the two are equal it collapses to a single
  // value.
  EXPECT_EQ(mbps_text(4000, 10000), "4.0/10.0 Mbps");
  EXPECT_EQ(mbps_text(10000, 10000), "10.0 Mbps");
  EXPECT_EQ(mbps_text(2450, 2450), "2.5 Mbps");  // 2.45f is a little above 2.45
}

}  // namespace
