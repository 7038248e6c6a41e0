// The video pipeline with the real ffmpeg (through a wrapper that can also
// play a failing ffmpeg), on an Asio runtime.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "pipeline_support.hpp"
#include "stream_support.hpp"
#include "tool_support.hpp"
#include "zarvo_media/encode/pipeline.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zarvo_media;
using namespace zarvo_media::testing;
using encode::EncodedFrame;
using encode::EncodeSettings;
using encode::FfmpegPipeline;
using encode::FrameReceiver;
using zarvo_core::channel::TryReceiveError;
using probe::CaptureBackend;
using probe::EncoderBackend;
using probe::VideoCodec;

// ffmpeg is located once per process, so every test here runs this wrapper:
// the real ffmpeg, unless ZARVO_TEST_FFMPEG_EXIT asks for an ffmpeg that
// writes $ZARVO_TEST_FFMPEG_STDERR to standard error and the file
// $ZARVO_TEST_FFMPEG_STDOUT (when set) to standard output, and exits with
// that code (or, for KILL, is killed by SIGKILL).
class WrapperEnvironment : public ::testing::Environment {
 public:
  // Looks up the real ffmpeg through the shell and writes an executable shell wrapper into this
  // environment's temp directory. It then points ZARVO_FFMPEG at the wrapper, so every pipeline in
  // this process spawns the wrapper. The output of command -v is cut at its first newline before
  // being embedded in the exec line.
  void SetUp() override {
    const std::string real = run_ok("sh", {"-c", "command -v ffmpeg"});
    ASSERT_FALSE(real.empty());
    // The path is stored before the file is written, so tests that chmod the wrapper reach the
    // same file through path().
    path() = (dir_.path() / "ffmpeg").string();
    write_file(path(),
               "#!/bin/sh\n"
               "if [ -n \"$ZARVO_TEST_FFMPEG_EXIT\" ]; then\n"
               "  printf '%s' \"$ZARVO_TEST_FFMPEG_STDERR\" >&2\n"
               "  if [ -n \"$ZARVO_TEST_FFMPEG_STDOUT\" ]; then cat \"$ZARVO_TEST_FFMPEG_STDOUT\"; fi\n"
               "  if [ \"$ZARVO_TEST_FFMPEG_EXIT\" = KILL ]; then kill -KILL $$; fi\n"
               "  exit \"$ZARVO_TEST_FFMPEG_EXIT\"\n"
               "fi\n"
               "exec '" + real.substr(0, real.find('\n')) + "' \"$@\"\n",
               true);
    ::setenv("ZARVO_FFMPEG", path().c_str(), 1);
  }
  // A function-local static shared by SetUp and the tests, reachable without the environment
  // instance. It stays empty until SetUp has run.
  static std::string& path() {
    static std::string p;
    return p;
  }

 private:
  // Owns the directory that holds the wrapper, so the wrapper file exists for as long as this
  // environment object does.
  TempDir dir_;
};

// Registering at namespace scope has gtest run SetUp before the first test. The pointer is kept
// only so the call runs during static initialization.
const auto* const wrapper = ::testing::AddGlobalTestEnvironment(new WrapperEnvironment);

// A probe result with ffmpeg present, test-source capture and x264 for H.264. The HEVC and AV1
// encoder fields keep their defaults, which is why CodecWithoutEncoderFallsBackToH264 expects
// those codecs to fall back.
probe::MediaProbe x264_probe() {
  probe::MediaProbe m;
  m.ffmpeg_found = true;
  m.capture = CaptureBackend::TestSrc;
  m.h264_encoder = EncoderBackend::X264;
  return m;
}

// The GOP equals the frame rate, so there is one keyframe per second. For example, settings(1280,
// 720, 30) puts keyframes at frames 0, 30 and 60, as the H.264 test checks.
EncodeSettings settings(std::uint32_t w, std::uint32_t h, std::uint32_t fps, VideoCodec codec = VideoCodec::H264) {
  return EncodeSettings{.width = w, .height = h, .fps = fps, .kbps = 2500, .gop = fps, .codec = codec,
                        .test_source = true};
}

using Started = std::expected<std::pair<FfmpegPipeline, FrameReceiver>, Error>;

// Starts a pipeline and receives `count` frames (fewer when the output ends).
struct Session {
  // Set only when spawn fails, and then pipeline and frames stay empty.
  std::optional<Error> error;
  // Optional so a test can drop the pipeline and the receiver separately and in either order.
  std::optional<FfmpegPipeline> pipeline;
  std::optional<FrameReceiver> frames;
  // Frames received before the helper returned, in arrival order.
  std::vector<EncodedFrame> got;
};

// Receives until `count` frames have arrived or receive yields nothing because the channel closed.
// With a count of 0 it returns right after a successful spawn, leaving every frame unread.
asio::awaitable<Session> start_and_receive(probe::MediaProbe media, EncodeSettings s, std::size_t count) {
  Session r;
  auto started = co_await FfmpegPipeline::spawn(std::move(media), s);
  if (!started) {
    r.error = started.error();
    co_return r;
  }
  r.pipeline.emplace(std::move(started->first));
  r.frames.emplace(std::move(started->second));
  while (r.got.size() < count) {
    auto f = co_await r.frames->receive();
    if (!f) break;
    r.got.push_back(std::move(*f));
  }
  co_return r;
}

// Drops the receiver before awaiting the stop, so a reader waiting to send finds no one to send
// to. It dereferences the pipeline, so it is only for a Session whose spawn succeeded.
asio::awaitable<std::expected<void, Error>> stop(Session& r) {
  r.frames.reset();
  co_return co_await FfmpegPipeline::stop(std::move(*r.pipeline));
}

using PipelineTest = PipelineFixture;

// The duration is 10^9 / fps nanoseconds, truncated. For example, 7 fps gives 142857142.857…,
// which becomes 142857142. A rate of 0 yields one second, the same as 1 fps.
TEST(VideoFrameDurationTest, IsOneSecondOverTheFrameRate) {
  struct Case {
    std::uint32_t fps;
    std::int64_t ns;
  };
  for (const Case c : {Case{0, 1'000'000'000}, Case{1, 1'000'000'000}, Case{2, 500'000'000}, Case{30, 33'333'333},
                       Case{60, 16'666'666}, Case{7, 142'857'142}}) {
    EXPECT_EQ(encode::video_frame_duration(c.fps).count(), c.ns) << c.fps;
  }
}

TEST(MediaErrorTest, DisplayTexts) {
  EXPECT_EQ(to_string(Error{Error::FfmpegNotFound{}}), "ffmpeg not found next to the app or on PATH");
  EXPECT_EQ(to_string(Error{Error::FfmpegExited{2}}), "ffmpeg exited with status 2");
  EXPECT_EQ(to_string(Error{Error::Io{std::error_code(ENOENT, std::system_category())}}),
            "io: No such file or directory");
  EXPECT_EQ(fmt::format("{}", Error{Error::Other{"ffmpeg stdout not piped"}}), "ffmpeg stdout not piped");
}

// 90 frames at 30 fps are three seconds, so three GOPs with keyframes at 0, 30 and 60.
TEST_F(PipelineTest, TestSourceGivesH264PicturesWithKeyframesEveryGop) {
  auto media = x264_probe();
  media.capture = CaptureBackend::AvFoundation;  // the test source wins; the bridge library is never asked
  ::setenv("ZARVO_SCK_LIB", "/nonexistent/libzarvo_sck.so", 1);
  // x264's low-latency tuning cuts each picture into slices (one per
  // thread); each picture still comes out as one frame.
  Session r = run(start_and_receive(media, settings(1280, 720, 30), 90));
  ASSERT_FALSE(r.error) << to_string(*r.error);
  EXPECT_EQ(r.pipeline->codec(), VideoCodec::H264);
  EXPECT_EQ(r.pipeline->capture(), CaptureBackend::TestSrc);
  EXPECT_EQ(r.pipeline->encoder(), EncoderBackend::X264);
  EXPECT_TRUE(run(stop(r)));

  // Checked after the stop, since `got` was filled before it.
  ASSERT_EQ(r.got.size(), 90u);
  std::vector<std::uint8_t> stream;
  for (std::size_t i = 0; i < r.got.size(); ++i) {
    const auto& f = r.got[i];
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    // At least the four-byte start code plus one byte of NAL header.
    ASSERT_GE(f.data->size(), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(f.data->begin(), f.data->begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 1}));
    // 10^9 / 30 = 33333333.3…, truncated to 33333333.
    EXPECT_EQ(f.duration.count(), 33'333'333);
    EXPECT_TRUE(is_one_picture(nal::AccessUnit{*f.data, f.keyframe}, VideoCodec::H264));
    EXPECT_EQ(f.keyframe, i % 30 == 0) << "keyframes every 30 pictures";
    // Concatenating the frames must give back a continuous Annex B stream.
    stream.insert(stream.end(), f.data->begin(), f.data->end());
  }

  // The units together are a stream that decodes to 90 pictures of 1280x720.
  TempDir dir;
  const fs::path file = dir / "out.h264";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                              static_cast<std::streamsize>(stream.size()));
  // With -count_frames, ffprobe decodes the whole stream, so nb_read_frames counts decoded
  // pictures. csv=p=0 prints only the requested values in order.
  EXPECT_EQ(run_ok("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file.string()}),
            "h264,1280,720,90\n");

  const auto log = records();
  ASSERT_FALSE(log.empty());
  // The first record is the start line, which names the encoder, codec, capture, size and rate.
  EXPECT_EQ(log[0], (Record{spdlog::level::info, "zarvo_media::encode",
                            "ffmpeg pipeline encoder=x264 codec=H.264 capture=testsrc 1280x720@30 gst=false"}));
  for (const auto& rec : log) EXPECT_EQ(rec.text.find("sck"), std::string::npos) << rec.text;
}

TEST_F(PipelineTest, CodecWithoutEncoderFallsBackToH264) {
  // x264_probe has no AV1 or HEVC encoder, so each wanted codec must fall back to H.264 through
  // x264.
  for (const VideoCodec wanted : {VideoCodec::Av1, VideoCodec::Hevc}) {
    SCOPED_TRACE(probe::to_string(wanted));
    Session r = run(start_and_receive(x264_probe(), settings(320, 240, 15, wanted), 1));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.pipeline->codec(), VideoCodec::H264);
    EXPECT_EQ(r.pipeline->encoder(), EncoderBackend::X264);
    ASSERT_EQ(r.got.size(), 1u);
    // An H.264 access unit that opens with its sequence parameter set.
    const auto nals = nal_units(*r.got[0].data);
    ASSERT_FALSE(nals.empty());
    // The low five bits of a NAL unit's first byte are its H.264 nal_unit_type.
    EXPECT_EQ(nals[0][0] & 0x1f, 7);
    EXPECT_TRUE(run(stop(r)));
  }
  // Records pile up across both iterations, one start line each. The first start line already says
  // H.264 even though AV1 was wanted.
  const auto log = records();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text, "ffmpeg pipeline encoder=x264 codec=H.264 capture=testsrc 320x240@15 gst=false");
}

TEST_F(PipelineTest, WithoutFfmpegNothingStarts) {
  auto media = x264_probe();
  // Without ffmpeg the spawn fails before anything is logged.
  media.ffmpeg_found = false;
  Session r = run(start_and_receive(media, settings(320, 240, 15), 1));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, Error{Error::FfmpegNotFound{}});
  EXPECT_TRUE(records().empty());
}

TEST_F(PipelineTest, AnFfmpegThatCannotBeStartedIsAnIoError) {
  ::chmod(WrapperEnvironment::path().c_str(), 0644);
  Session r = run(start_and_receive(x264_probe(), settings(320, 240, 15), 1));
  ::chmod(WrapperEnvironment::path().c_str(), 0755);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(to_string(*r.error), "io: Permission denied");
  ASSERT_EQ(records().size(), 1u) << "the start is logged before it is tried";
}

TEST_F(PipelineTest, StopAcceptsExitCodesZeroOneAnd255AndEndsBySignal) {
  struct Case {
    const char* exit;  // null: the real ffmpeg, still running when stopped
    std::optional<int> failure;
  };
  // Exit codes 0, 1 and 255 count as success, while 2 and 3 become FfmpegExited with that code.
  // nullptr unsets the variable, so the real ffmpeg is still running and the stop ends it by a
  // signal, which also counts as success.
  for (const Case c : {Case{"0", {}}, Case{"1", {}}, Case{"255", {}}, Case{"2", 2}, Case{"3", 3}, Case{nullptr, {}}}) {
    SCOPED_TRACE(c.exit ? c.exit : "running");
    if (c.exit) {
      ::setenv("ZARVO_TEST_FFMPEG_EXIT", c.exit, 1);
    } else {
      ::unsetenv("ZARVO_TEST_FFMPEG_EXIT");
    }
    Session r = run(start_and_receive(x264_probe(), settings(320, 240, 15), c.exit ? 1 : 3));
    ASSERT_FALSE(r.error);
    if (c.exit) {
      EXPECT_TRUE(r.got.empty());
      EXPECT_EQ(r.frames->try_receive(), std::unexpected(TryReceiveError::Closed)) << "the output ended with ffmpeg";
      // Waiting until no ffmpeg child is left makes the stop collect an already exited process.
      ASSERT_TRUE(eventually(no_running_ffmpeg)) << "ffmpeg has exited before the stop";
    }
    auto stopped = run(stop(r));
    if (c.failure) {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error(), Error{Error::FfmpegExited{*c.failure}});
      EXPECT_EQ(to_string(stopped.error()), "ffmpeg exited with status " + std::to_string(*c.failure));
    } else {
      EXPECT_TRUE(stopped);
    }
  }
  ::unsetenv("ZARVO_TEST_FFMPEG_EXIT");
}

TEST_F(PipelineTest, RealFfmpegFailingToOpenItsEncoderExitsOneAndItsComplaintIsLogged) {
  auto media = x264_probe();
  // HEVC now has an encoder, so the pipeline keeps HEVC. The spawn succeeds, and the failure only
  // shows as ffmpeg exiting with no output.
  media.hevc_encoder = EncoderBackend::Nvenc;  // listed here, but there is no GPU to open it on
  Session r = run(start_and_receive(media, settings(320, 240, 15, VideoCodec::Hevc), 1));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.pipeline->codec(), VideoCodec::Hevc);
  EXPECT_TRUE(r.got.empty());
  ASSERT_TRUE(eventually(no_running_ffmpeg));
  // The exit that ffmpeg makes on failing to open the encoder is among the accepted codes, so the
  // stop succeeds.
  EXPECT_TRUE(run(stop(r)));
  const auto log = records();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].text, "ffmpeg pipeline encoder=NVENC codec=HEVC capture=testsrc 320x240@15 gst=false");
  bool complained = false;
  // Every record after the start line is a warning, one per stderr line. rfind(prefix, 0) == 0 is
  // a starts-with test, and at least one line must name hevc_nvenc.
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].level, spdlog::level::warn);
    EXPECT_EQ(log[i].text.rfind("ffmpeg: ", 0), 0u) << log[i].text;
    complained = complained || log[i].text.find("hevc_nvenc") != std::string::npos;
  }
  EXPECT_TRUE(complained);
}

TEST_F(PipelineTest, ErrorLinesAreLoggedTrimmedUntilOneIsNotUtf8) {
  struct Case {
    const char* name;
    std::string err;
    std::vector<std::string> logged;
  };
  // Each stderr line is trimmed of surrounding whitespace, including the \r before \n. An empty
  // line is still logged as "ffmpeg: ", and a final line without a line feed is logged too.
  // Logging stops at the first line that is not UTF-8, so "after" never appears.
  const Case cases[] = {
      {"lines", "  first line \n\n\tthird\r\n", {"ffmpeg: first line", "ffmpeg: ", "ffmpeg: third"}},
      {"last line without a line feed", "one\nlast", {"ffmpeg: one", "ffmpeg: last"}},
      {"not UTF-8", "before\nbad \xff\xfe\nafter\n", {"ffmpeg: before"}},
  };
  ::setenv("ZARVO_TEST_FFMPEG_EXIT", "0", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ring-buffer sink per case means records() returns only this case's lines.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    zarvo_core::log::set_sinks({sink_});
    ::setenv("ZARVO_TEST_FFMPEG_STDERR", c.err.c_str(), 1);
    Session r = run(start_and_receive(x264_probe(), settings(320, 240, 15), 1));
    ASSERT_FALSE(r.error);
    ASSERT_TRUE(eventually(no_running_ffmpeg));
    EXPECT_TRUE(run(stop(r)));
    std::vector<std::string> warned;
    // The error reader may still be at work after the stop: wait for its lines.
    eventually([&] {
      warned.clear();
      for (const auto& rec : records())
        if (rec.level == spdlog::level::warn) warned.push_back(rec.text);
      return warned.size() >= c.logged.size();
    });
    EXPECT_EQ(warned, c.logged);
  }
  ::unsetenv("ZARVO_TEST_FFMPEG_EXIT");
  ::unsetenv("ZARVO_TEST_FFMPEG_STDERR");
}

TEST_F(PipelineTest, AFullChannelHoldsFfmpegBack) {
  // A count of 0, so nothing is received and back-pressure builds up.
  Session r = run(start_and_receive(x264_probe(), settings(320, 240, 30), 0));
  ASSERT_FALSE(r.error);
  const auto ffmpeg = children_named("ffmpeg");
  // Exactly one ffmpeg child, so wait_channel below watches the right process.
  ASSERT_EQ(ffmpeg.size(), 1u);
  // Nobody receives: the reader fills the channel and waits, and ffmpeg
  // blocks writing into its full output pipe.
  EXPECT_TRUE(eventually([&] { return wait_channel(ffmpeg[0].pid).find("pipe_write") != std::string::npos; }));
  // Every one of the FRAME_CHANNEL_CAPACITY slots must hold a ready frame, so try_receive never
  // has to wait.
  for (std::size_t i = 0; i < encode::FRAME_CHANNEL_CAPACITY; ++i) {
    EXPECT_TRUE(r.frames->try_receive()) << "frame " << i << " was waiting in the channel";
  }
  EXPECT_TRUE(run(stop(r)));
}

TEST_F(PipelineTest, StopWhileTheReaderWaitsForRoomEndsTheChannelAfterItsFrames) {
  Session r = run(start_and_receive(x264_probe(), settings(320, 240, 30), 0));
  ASSERT_FALSE(r.error);
  const auto ffmpeg = children_named("ffmpeg");
  ASSERT_EQ(ffmpeg.size(), 1u);
  ASSERT_TRUE(eventually([&] { return wait_channel(ffmpeg[0].pid).find("pipe_write") != std::string::npos; }));
  // The stop is called directly, without the helper that drops the receiver first, so the channel
  // keeps its frames across the stop.
  EXPECT_TRUE(run(FfmpegPipeline::stop(std::move(*r.pipeline))));
  // The frames waiting in the channel and in the reader still arrive, and
  // then the end: the reader reads the end of the killed ffmpeg's output.
  const auto received = run([&]() -> asio::awaitable<std::size_t> {
    std::size_t n = 0;
    while (co_await r.frames->receive()) ++n;
    co_return n;
  }());
  // At least the channel's capacity, because the reader may hold another frame and bytes already
  // in the pipe can still complete frames.
  EXPECT_GE(received, encode::FRAME_CHANNEL_CAPACITY);
  EXPECT_EQ(r.frames->try_receive(), std::unexpected(TryReceiveError::Closed));
}

// An ffmpeg that dies halfway through writing a picture: the pictures
// completed before it arrive whole, the cut one never does, and the channel
// closes after them.
TEST_F(PipelineTest, AnFfmpegThatDiesMidPictureDeliversTheWholePicturesBeforeIt) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes sps{0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00}, pps{0x68, 0xce, 0x3c, 0x80};
  // Slices that open their picture (first_mb_in_slice 0): an IDR picture, a
  // P picture, and a third picture of which only the start is written.
  const Bytes idr{0x65, 0x88, 0x84, 0x00, 0x33, 0xff}, p1{0x41, 0x9a, 0x02, 0x11, 0x22}, p2_start{0x41, 0x9a, 0x04};
  // Prefixes each NAL unit with the four-byte start code and joins them in the given order.
  auto with_start_codes = [](std::initializer_list<const Bytes*> nals) {
    Bytes b;
    for (const Bytes* n : nals) {
      b.insert(b.end(), {0, 0, 0, 1});
      b.insert(b.end(), n->begin(), n->end());
    }
    return b;
  };
  // Parameter sets, the IDR picture and the P picture, then only the start of the third picture.
  const Bytes stream = with_start_codes({&sps, &pps, &idr, &p1, &p2_start});
  TempDir dir;
  const fs::path out = dir / "out.h264";
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                             static_cast<std::streamsize>(stream.size()));
  ::setenv("ZARVO_TEST_FFMPEG_STDOUT", out.c_str(), 1);
  // "1" ends with exit code 1 after writing, and "KILL" ends by SIGKILL after writing.
  for (const char* exit : {"1", "KILL"}) {
    SCOPED_TRACE(exit);
    ::setenv("ZARVO_TEST_FFMPEG_EXIT", exit, 1);
    // Three frames are asked for, but the output ends while the third picture is incomplete, so
    // the loop stops at two.
    Session r = run(start_and_receive(x264_probe(), settings(320, 240, 25), 3));
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.got.size(), 2u) << "the cut picture is not delivered";
    // The parameter sets travel in the same frame as the IDR picture, and that frame is a
    // keyframe.
    EXPECT_EQ(*r.got[0].data, with_start_codes({&sps, &pps, &idr}));
    EXPECT_TRUE(r.got[0].keyframe);
    EXPECT_EQ(*r.got[1].data, with_start_codes({&p1}));
    EXPECT_FALSE(r.got[1].keyframe);
    // 10^9 / 25 = 40,000,000 ns.
    EXPECT_EQ(r.got[1].duration.count(), 40'000'000);
    EXPECT_EQ(r.frames->try_receive(), std::unexpected(TryReceiveError::Closed));
    EXPECT_TRUE(run(stop(r))) << "an exit code of 1 and an end by a signal are both success";
  }
  ::unsetenv("ZARVO_TEST_FFMPEG_EXIT");
  ::unsetenv("ZARVO_TEST_FFMPEG_STDOUT");
}

TEST_F(PipelineTest, DroppingTheReceiverEndsFfmpeg) {
  Session r = run(start_and_receive(x264_probe(), settings(320, 240, 30), 2));
  ASSERT_EQ(r.got.size(), 2u);
  // With the receiver gone, the reader's next send fails.
  r.frames.reset();
  // The reader's next send fails, it closes ffmpeg's output, and ffmpeg ends
  // on its next write.
  EXPECT_TRUE(eventually(no_running_ffmpeg));
  // Stopping a pipeline whose ffmpeg already ended on its own still succeeds.
  EXPECT_TRUE(run(FfmpegPipeline::stop(std::move(*r.pipeline))));
}

TEST_F(PipelineTest, DroppingThePipelineKillsFfmpeg) {
  Session r = run(start_and_receive(x264_probe(), settings(320, 240, 30), 1));
  ASSERT_EQ(r.got.size(), 1u);
  // Dropping the pipeline kills ffmpeg before reset returns, which is why the check right after
  // needs no eventually.
  r.pipeline.reset();
  EXPECT_TRUE(children_named("ffmpeg").empty());
  // The output ends with ffmpeg.
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> {
    // Drains whatever frames were already sent until receive yields nothing, then checks that the
    // channel reports Closed rather than empty.
    while (co_await r.frames->receive()) {
    }
    co_return r.frames->try_receive() == std::unexpected(TryReceiveError::Closed);
  }()));
  // Releases the receiver before the Session goes out of scope.
  r.frames.reset();
}

}  // namespace
