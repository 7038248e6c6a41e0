/*
 * Checks that VideoCodec::from_name maps a fixed set of names to codecs and rejects the rest, and
 * that the display, to_string and debug texts come out as expected.
 */
#include "zarvo_media/probe.hpp"

#include <gtest/gtest.h>

namespace {

using zarvo_media::probe::VideoCodec;

TEST(VideoCodecTest, FromNameAcceptsTheListedNamesOnly) {
  struct Case {
    const char* text;
    std::optional<VideoCodec> want;
  };
  // Surrounding whitespace is trimmed and case is ignored. AVC and H265 are aliases, while dotted
  // or split forms and unknown names give nullopt.
  const Case cases[] = {
      {"h264", VideoCodec::H264}, {"AVC", VideoCodec::H264},   {" hevc\n", VideoCodec::Hevc},
      {"H265", VideoCodec::Hevc}, {"\tav1 ", VideoCodec::Av1}, {"", std::nullopt},
      {"h.264", std::nullopt},    {"vp9", std::nullopt},       {"av 1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VideoCodec::from_name(c.text), c.want) << c.text;
  }
}

TEST(VideoCodecTest, DisplayAndDebugTexts) {
  EXPECT_EQ(fmt::format("{}", VideoCodec{VideoCodec::H264}), "H.264");
  EXPECT_EQ(zarvo_media::probe::to_string(VideoCodec::Hevc), "HEVC");
  EXPECT_EQ(zarvo_media::probe::to_string(VideoCodec::Av1), "AV1");
  // debug_string keeps the vector's order and uses enumerator names, not display names.
  EXPECT_EQ(zarvo_media::probe::debug_string(std::vector<VideoCodec>{VideoCodec::Hevc, VideoCodec::H264}),
            "[Hevc, H264]");
  EXPECT_EQ(zarvo_media::probe::debug_string(std::vector<VideoCodec>{}), "[]");
}

}  // namespace
