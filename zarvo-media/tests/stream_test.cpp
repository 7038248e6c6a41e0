// Framing of real encoder output: clips encoded here by ffmpeg, fed to the
// readers in chunks of random sizes.
#include <cctype>
#include <random>

#include <gtest/gtest.h>

#include "framing_support.hpp"
#include "stream_support.hpp"
#include "zarvo_media/encode.hpp"

namespace {

using namespace zarvo_media;
using namespace zarvo_media::testing;
using Bytes = std::vector<std::uint8_t>;
using nal::AccessUnit;
using probe::VideoCodec;

constexpr int kFrames = 30;

struct Clip {
  const char* name;
  VideoCodec codec;
  std::vector<std::string> encoder;  // ffmpeg arguments after the input
  const char* muxer;
  bool multi_slice = false;
};

void PrintTo(const Clip& c, std::ostream* os) { *os << c.name; }

const Clip kClips[] = {
    {"x264", VideoCodec::H264,
     {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "keyint=10:min-keyint=10:scenecut=0:bframes=0"},
     "h264"},
    {"x264 four slices", VideoCodec::H264,
     {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params",
      "keyint=12:min-keyint=12:scenecut=0:bframes=0:slices=4"},
     "h264", true},
    {"x264 delimiters and CABAC", VideoCodec::H264,
     {"-c:v", "libx264", "-preset", "fast", "-x264-params", "keyint=8:scenecut=0:aud=1:slices=2"},
     "h264", true},
    {"x265", VideoCodec::Hevc,
     {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
      "keyint=10:min-keyint=10:scenecut=0:bframes=0:log-level=error"},
     "hevc"},
    {"x265 four slices", VideoCodec::Hevc,
     {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
      "keyint=15:min-keyint=15:scenecut=0:bframes=0:slices=4:log-level=error"},
     "hevc", true},
    {"aom", VideoCodec::Av1,
     {"-c:v", "libaom-av1", "-usage", "realtime", "-cpu-used", "8", "-g", "10", "-b:v", "300k"},
     "ivf"},
    {"svt", VideoCodec::Av1, {"-c:v", "libsvtav1", "-preset", "12", "-g", "10"}, "ivf"},
};

class RealStreams : public ::testing::TestWithParam<Clip> {
 protected:
  TempDir tmp;

  Bytes encode(const Clip& clip, const fs::path& file) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y",      "-f",
                                  "lavfi",        "-i",        "testsrc2=size=320x240:rate=30",
                                  "-frames:v",    std::to_string(kFrames)};
    args.insert(args.end(), clip.encoder.begin(), clip.encoder.end());
    args.insert(args.end(), {"-f", clip.muxer, file.string()});
    run_ok("ffmpeg", args);
    const std::string s = read_file(file);
    return Bytes(s.begin(), s.end());
  }
};

// Feeds `data` in chunks of the given sizes (cycled) through a reader.
std::vector<AccessUnit> feed(VideoCodec codec, const Bytes& data, std::vector<std::size_t> sizes) {
  std::vector<AccessUnit> out;
  auto take = [&](std::vector<AccessUnit> u) { out.insert(out.end(), u.begin(), u.end()); };
  encode::AnnexBReader annexb{codec};
  encode::IvfReader ivf;
  std::size_t pos = 0, i = 0;
  while (pos < data.size()) {
    const std::size_t n = std::min(sizes[i++ % sizes.size()], data.size() - pos);
    auto chunk = std::span(data).subspan(pos, n);
    take(codec == VideoCodec::Av1 ? ivf.feed(chunk) : annexb.feed(chunk));
    pos += n;
  }
  return out;
}

// Two delimiters after the stream: the first makes the last picture's NAL
// unit complete and flushes further slices; the second completes the first.
Bytes with_end_marker(Bytes data, VideoCodec codec) {
  const Bytes aud = codec == VideoCodec::H264 ? Bytes{0, 0, 0, 1, 0x09, 0xf0} : Bytes{0, 0, 0, 1, 0x46, 0x01, 0x50};
  data.insert(data.end(), aud.begin(), aud.end());
  data.insert(data.end(), aud.begin(), aud.end());
  return data;
}

TEST_P(RealStreams, ChunkingNeverChangesTheUnits) {
  std::mt19937 rng{20240611};
  const Clip& clip = GetParam();
  {
    const fs::path file = tmp / (std::string{clip.name} + "." + clip.muxer);
    Bytes data = encode(clip, file);
    ASSERT_FALSE(data.empty());
    const std::vector<bool> want_keys = ffprobe_keyframes(file);
    ASSERT_EQ(want_keys.size(), static_cast<std::size_t>(kFrames));
    if (clip.codec != VideoCodec::Av1) data = with_end_marker(std::move(data), clip.codec);

    const auto whole = feed(clip.codec, data, {data.size()});
    if (clip.codec != VideoCodec::Av1) {
      // The reader gives what the stepwise use of the pure functions gives.
      StepwiseAnnexB stepwise{clip.codec};
      const std::size_t reads[] = {65536};
      ASSERT_EQ(feed_all(stepwise, data, reads), whole);
    }
    // 64 KiB reads as the pipeline does them, small and odd reads, and
    // several random mixes down to single bytes.
    std::vector<std::vector<std::size_t>> chunkings{{65536}, {1}, {3}, {7, 1, 4096}, {188}};
    for (int round = 0; round < 6; ++round) {
      std::vector<std::size_t> sizes;
      for (int i = 0; i < 64; ++i) {
        const int scale = std::uniform_int_distribution<int>{0, 3}(rng);
        const std::size_t max = scale == 0 ? 8 : scale == 1 ? 300 : scale == 2 ? 5000 : 70000;
        sizes.push_back(std::uniform_int_distribution<std::size_t>{1, max}(rng));
      }
      chunkings.push_back(sizes);
    }
    for (const auto& sizes : chunkings) {
      const auto got = feed(clip.codec, data, sizes);
      ASSERT_EQ(got, whole) << "chunk sizes starting " << sizes[0];
    }

    if (clip.codec == VideoCodec::Av1) {
      ASSERT_EQ(whole.size(), static_cast<std::size_t>(kFrames));
      for (int i = 0; i < kFrames; ++i) EXPECT_EQ(whole[i].keyframe, want_keys[i]) << "frame " << i;
      return;
    }

    // One unit per picture opening with its first slice; its flag is the
    // encoder's keyframe.
    std::vector<bool> keys;
    for (const auto& u : whole) {
      EXPECT_FALSE(u.data.empty());
      if (starts_picture(u, clip.codec)) keys.push_back(u.keyframe);
    }
    EXPECT_EQ(keys, want_keys);
    // Pictures of several slices come out as two units each.
    if (clip.multi_slice) {
      EXPECT_EQ(whole.size(), 2 * keys.size());
    } else {
      EXPECT_EQ(whole.size(), keys.size());
    }

    // Nothing lost, nothing added: the units hold every NAL unit of the
    // stream but the delimiters, in order, each after 00 00 00 01.
    std::vector<Bytes> want_nals, got_nals;
    for (auto& n : nal_units(data)) {
      if (!is_delimiter(n, clip.codec)) want_nals.push_back(std::move(n));
    }
    for (const auto& u : whole) {
      ASSERT_TRUE(u.data.size() >= 4 && u.data[0] == 0 && u.data[1] == 0 && u.data[2] == 0 && u.data[3] == 1);
      for (auto& n : nal_units(u.data)) got_nals.push_back(std::move(n));
    }
    EXPECT_EQ(got_nals, want_nals);
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, RealStreams, ::testing::ValuesIn(kClips), [](const auto& param_info) {
  std::string name;
  for (char c : std::string_view{param_info.param.name}) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
