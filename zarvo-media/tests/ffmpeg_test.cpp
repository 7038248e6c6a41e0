// The media layer against this machine's real ffmpeg.
#include <iterator>

#include <gtest/gtest.h>

#include "stream_support.hpp"
#include "zarvo_media/encode/command.hpp"
#include "zarvo_media/encode/ffmpeg.hpp"
#include "zarvo_media/encode/framing.hpp"

namespace {

using namespace zarvo_media;
namespace process = zarvo_core::process;
using namespace zarvo_media::testing;
using probe::CaptureBackend;
using probe::EncoderBackend;
using probe::VideoCodec;

// Runs the built tool's probe command with a PATH of standard bin directories. It expects the
// software fallback: x264 for H.264 only, no HEVC or AV1, and the synthetic test source for
// capture.
TEST(RealFfmpeg, ProbeFindsX264AndTestSource) {
  TempDir tmp;
  const fs::path exe = tmp / "app/zarvo";
  place_tool(exe);
  auto r = run_tool(exe, {"probe"}, {"PATH=/usr/local/bin:/usr/bin:/bin"});
  // The last note carries the ffmpeg path. It is read before the note count is asserted, hence the
  // guard against an empty list.
  const std::string ffmpeg = r.notes.empty() ? "" : r.notes.back();
  EXPECT_EQ(r.fields["ffmpeg_found"], "true");
  EXPECT_EQ(r.fields["h264"], "X264");
  EXPECT_EQ(r.fields["hevc"], "none");
  EXPECT_EQ(r.fields["av1"], "none");
  EXPECT_EQ(r.fields["available"], "[H264]");
  EXPECT_EQ(r.fields["codec"], "H264");
  EXPECT_EQ(r.fields["capture"], "TestSrc");
  ASSERT_EQ(r.notes.size(), 5u);
  EXPECT_EQ(r.notes[0], "gpu=Apple windows=false");
  EXPECT_EQ(r.notes[1], "falling back to libx264 software encode");
  EXPECT_TRUE(r.notes[2].starts_with("session=? desktop=? wayland=None display=None gst=")) << r.notes[2];
  EXPECT_EQ(r.notes[3], "no desktop capture device; using synthetic testsrc");
  EXPECT_TRUE(ffmpeg.starts_with("ffmpeg=/") && ffmpeg.ends_with("/ffmpeg")) << ffmpeg;
}

TEST(RealFfmpeg, Listings) {
  EXPECT_TRUE(encode::ffmpeg_available());
  EXPECT_NE(encode::ffmpeg_list("encoders").find("libx264"), std::string::npos);
  EXPECT_NE(encode::ffmpeg_list("devices").find("lavfi"), std::string::npos);
}

// The x264 command line runs as is: read the child's output as the pipeline
// does, in 64 KiB reads, until enough pictures came out. Its low-latency
// tuning writes several slices per picture; each picture is one unit.
TEST(RealFfmpeg, X264CommandProducesAccessUnits) {
  TempDir tmp;
  encode::EncodeSettings s{.width = 320, .height = 240, .fps = 15, .kbps = 400, .gop = 15};
  auto cmd = encode::video_command(probe::MediaProbe{}, s, CaptureBackend::TestSrc, false, EncoderBackend::X264,
                                   VideoCodec::H264);
  // The test source needs no stdin; stdout is piped so the test can read the encoded stream.
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::piped();
  auto child = process::Child::spawn(std::move(cmd));
  ASSERT_TRUE(child) << process::to_string(child.error());
  process::UniqueFd out = child->take_stdout();

  encode::AnnexBReader reader{VideoCodec::H264};
  std::vector<nal::AccessUnit> units;
  std::string raw;
  std::vector<std::uint8_t> buf(65536);
  // Forty pictures span more than two key-frame intervals of 15, so keys[15] below exists.
  while (units.size() < 40) {
    const ssize_t n = ::read(out.get(), buf.data(), buf.size());
    ASSERT_GT(n, 0) << "ffmpeg's output ended early";
    raw.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    auto u = reader.feed(std::span(buf).first(static_cast<std::size_t>(n)));
    units.insert(units.end(), std::make_move_iterator(u.begin()), std::make_move_iterator(u.end()));
  }
  // The test source does not end on its own, so the child is killed and must report SIGKILL.
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value(), process::ExitStatus::signaled(SIGKILL));

  write_file(tmp / "live.h264", raw);
  // ffprobe on the same raw bytes gives the reference key flags. It may see more pictures than the
  // reader has emitted, because the last picture stays pending, so the list is cut to the number
  // of units.
  std::vector<bool> want = ffprobe_keyframes(tmp / "live.h264");
  ASSERT_GE(want.size(), units.size());
  want.resize(units.size());
  std::vector<bool> keys;
  for (const auto& u : units) {
    // Every unit is one whole picture and starts with a four-byte start code.
    EXPECT_TRUE(is_one_picture(u, VideoCodec::H264));
    ASSERT_TRUE(u.data.size() > 4 && u.data[3] == 1 && u.data[2] == 0);
    keys.push_back(u.keyframe);
  }
  EXPECT_EQ(keys, want);
  // With gop 15, pictures 0 and 15 are keys and picture 1 is not.
  EXPECT_TRUE(keys[0]);
  EXPECT_TRUE(keys[15]);
  EXPECT_FALSE(keys[1]);
}

}  // namespace
