// Framing of real encoder output: clips encoded here by ffmpeg, fed to the
// readers in chunks of random sizes.
#include <cctype>
#include <random>

#include <gtest/gtest.h>

#include "framing_support.hpp"
#include "stream_support.hpp"
#include "zarvo_media/encode/framing.hpp"

namespace {

using namespace zarvo_media;
using namespace zarvo_media::testing;
using Bytes = std::vector<std::uint8_t>;
using nal::AccessUnit;
using probe::VideoCodec;

constexpr int FRAMES = 30;

struct Clip {
  const char* name;
  VideoCodec codec;
  std::vector<std::string> encoder;  // ffmpeg arguments after the input
  const char* muxer;
  bool multi_slice = false;  // every picture has several slices
  const char* size = "320x240";
};

void PrintTo(const Clip& c, std::ostream* os) { *os << c.name; }

const Clip CLIPS[] = {
    {"x264", VideoCodec::H264,
     {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "keyint=10:min-keyint=10:scenecut=0:bframes=0"},
     "h264"},
    {"x264 four slices", VideoCodec::H264,
     {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params",
      "keyint=12:min-keyint=12:scenecut=0:bframes=0:slices=4"},
     "h264", true},
    // The pipeline's own tuning: low latency cuts each picture into one slice
    // per thread (fixed here so that every machine makes four).
    {"x264 low latency 720p", VideoCodec::H264,
     {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-threads", "4", "-bf", "0", "-g", "10",
      "-b:v", "1000k", "-x264-params", "slices=4"},
     "h264", true, "1280x720"},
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
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error",     "-y",
                                  "-f",           "lavfi",     "-i",        std::string{"testsrc2=size="} + clip.size + ":rate=30",
                                  "-frames:v",    std::to_string(FRAMES)};
    args.insert(args.end(), clip.encoder.begin(), clip.encoder.end());
    args.insert(args.end(), {"-f", clip.muxer, file.string()});
    run_ok("ffmpeg", args);
    const std::string s = read_file(file);
    return Bytes(s.begin(), s.end());
  }
};

// Feeds `data` in chunks of the given sizes (cycled) through a reader.
std::vector<AccessUnit> feed(VideoCodec codec, const Bytes& data, const std::vector<std::size_t>& sizes,
                             std::vector<Moment>* moments = nullptr) {
  if (codec == VideoCodec::Av1) {
    encode::IvfReader ivf;
    return feed_all(ivf, data, sizes, moments);
  }
  encode::AnnexBReader annexb{codec};
  return feed_all(annexb, data, sizes, moments);
}

// A delimiter after the stream ends its last picture.
Bytes with_end_marker(Bytes data, VideoCodec codec) {
  const Bytes aud = codec == VideoCodec::H264 ? Bytes{0, 0, 0, 1, 0x09, 0xf0} : Bytes{0, 0, 0, 1, 0x46, 0x01, 0x50};
  data.insert(data.end(), aud.begin(), aud.end());
  return data;
}

// Read sizes: 64 KiB as the pipeline reads, small and odd ones, and random
// mixes down to single bytes.
std::vector<std::vector<std::size_t>> chunkings(std::mt19937& rng) {
  std::vector<std::vector<std::size_t>> out{{65536}, {1}, {3}, {7, 1, 4096}, {188}};
  for (int round = 0; round < 6; ++round) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 64; ++i) {
      const int scale = std::uniform_int_distribution<int>{0, 3}(rng);
      const std::size_t max = scale == 0 ? 8 : scale == 1 ? 300 : scale == 2 ? 5000 : 70000;
      sizes.push_back(std::uniform_int_distribution<std::size_t>{1, max}(rng));
    }
    out.push_back(sizes);
  }
  return out;
}

// Where the unit of each picture is due: the stream offset up to which the
// bytes must have been read for the reader to know that the picture is over,
// which is the first bytes of the NAL unit after its last slice (one byte for
// a delimiter or parameter set, the byte with the first-slice flag for a
// slice). And where the written grouping emitted it, which for single-slice
// pictures is the first byte after the start code that ends the slice.
struct Due {
  std::size_t now;
  std::size_t written;
};

std::vector<Due> due_offsets(const Bytes& data, const std::vector<AccessUnit>& units, VideoCodec codec) {
  const auto nals = nal_units_at(data);
  std::vector<Due> due;
  std::size_t i = 0;
  for (const auto& u : units) {
    // The unit's NAL units are the stream's next ones, delimiters left out.
    for (std::size_t n = nal_units(u.data).size(); n > 0; ++i) {
      if (!is_delimiter(nals.at(i).bytes, codec)) --n;
    }
    const NalAt& after = nals.at(i);
    const std::size_t header = slice_kind(after.bytes, codec) == SliceKind::None ? 1
                               : codec == VideoCodec::H264                       ? 2
                                                                                 : 3;
    due.push_back({after.begin + header, after.begin + 1});
  }
  return due;
}

TEST_P(RealStreams, ChunkingNeverChangesTheUnits) {
  std::mt19937 rng{20240611};
  const Clip& clip = GetParam();
  const fs::path file = tmp / (std::string{clip.name} + "." + clip.muxer);
  Bytes data = encode(clip, file);
  ASSERT_FALSE(data.empty());
  const std::vector<bool> want_keys = ffprobe_keyframes(file);
  ASSERT_EQ(want_keys.size(), static_cast<std::size_t>(FRAMES));
  if (clip.codec != VideoCodec::Av1) data = with_end_marker(std::move(data), clip.codec);

  const auto whole = feed(clip.codec, data, {data.size()});
  // One unit per picture, whatever its slice count, with the encoder's
  // keyframe flag.
  ASSERT_EQ(whole.size(), static_cast<std::size_t>(FRAMES));
  for (int i = 0; i < FRAMES; ++i) EXPECT_EQ(whole[i].keyframe, want_keys[i]) << "picture " << i;

  // The units come out at the same reads however the stream is split: as
  // the byte-by-byte reading gives them at the same offsets.
  const auto by_offset = clip.codec == VideoCodec::Av1
                             ? units_by_offset(encode::IvfReader{}, data)
                             : units_by_offset(encode::AnnexBReader{clip.codec}, data);
  for (const auto& sizes : chunkings(rng)) {
    std::vector<Moment> moments;
    ASSERT_EQ(feed(clip.codec, data, sizes, &moments), whole) << "chunk sizes starting " << sizes[0];
    ASSERT_TRUE(same_moments(moments, by_offset)) << "chunk sizes starting " << sizes[0];
  }
  if (clip.codec == VideoCodec::Av1) return;

  // The reader gives what the stepwise use of the pure functions gives, read
  // for read.
  for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{65536}, std::vector<std::size_t>{7, 1, 4096}}) {
    StepwiseAnnexB stepwise{clip.codec};
    std::vector<Moment> moments;
    ASSERT_EQ(feed_all(stepwise, data, sizes, &moments), whole);
    EXPECT_TRUE(same_moments(moments, by_offset)) << "stepwise, chunk sizes starting " << sizes[0];
  }

  const auto nals = nal_units_at(data);
  for (const auto& u : whole) {
    ASSERT_TRUE(u.data.size() >= 4 && u.data[0] == 0 && u.data[1] == 0 && u.data[2] == 0 && u.data[3] == 1);
    EXPECT_TRUE(is_one_picture(u, clip.codec));
  }
  if (clip.multi_slice) {
    // The clip really cuts every picture into slices.
    std::size_t slices = 0;
    for (const auto& n : nals) slices += slice_kind(n.bytes, clip.codec) != SliceKind::None;
    EXPECT_GE(slices, 2u * FRAMES);
  }

  // Nothing lost, nothing added: the units hold every NAL unit of the
  // stream but the delimiters, in order, each after 00 00 00 01.
  std::vector<Bytes> want_nals, got_nals;
  for (const auto& n : nals) {
    if (!is_delimiter(n.bytes, clip.codec)) want_nals.push_back(n.bytes);
  }
  for (const auto& u : whole) {
    for (auto& n : nal_units(u.data)) got_nals.push_back(std::move(n));
  }
  EXPECT_EQ(got_nals, want_nals);

  // Each picture leaves the reader as soon as the bytes after it show that
  // it is over, so no later than the first bytes of the next picture.
  const auto due = due_offsets(data, whole, clip.codec);
  for (std::size_t k = 0; k < due.size(); ++k) {
    EXPECT_EQ(by_offset[due[k].now - 1], k) << "picture " << k << " came out early";
    EXPECT_EQ(by_offset[due[k].now], k + 1) << "picture " << k << " came out late";
  }
  if (clip.multi_slice) return;
  // Single-slice pictures come out at the very read at which the written
  // grouping gave them (that emits a picture once its first slice is
  // complete), unless a read ends inside the header of the NAL unit after
  // it. Such reads are moved past that header here.
  for (auto sizes : chunkings(rng)) {
    std::vector<std::size_t> ends;
    for (std::size_t pos = 0, i = 0; pos < data.size();) {
      pos = std::min(data.size(), pos + sizes[i++ % sizes.size()]);
      for (const auto& d : due) {
        if (pos >= d.written && pos < d.now) pos = d.now;
      }
      ends.push_back(pos);
    }
    encode::AnnexBReader reader{clip.codec};
    std::size_t pos = 0, units = 0;
    for (const std::size_t end : ends) {
      units += reader.feed(std::span(data).subspan(pos, end - pos)).size();
      pos = end;
      std::size_t written = 0;
      for (const auto& d : due) written += d.written <= end;
      ASSERT_EQ(units, written) << "after " << end << " bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, RealStreams, ::testing::ValuesIn(CLIPS), [](const auto& param_info) {
  std::string name;
  for (char c : std::string_view{param_info.param.name}) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
