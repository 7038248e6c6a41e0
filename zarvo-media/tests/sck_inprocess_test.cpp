// The in-process screen capture binding, and the whole road from an X screen
// through libzarvo_sck.so and ffmpeg to H.264 frames.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline_support.hpp"
#include "stream_support.hpp"
#include "tool_support.hpp"
#include "zarvo_media/encode/pipeline.hpp"
#include "zarvo_media/encode/sck_inprocess.hpp"
#include "zarvo_test/xvfb.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = zarvo_core::process;
using namespace zarvo_media;
using namespace zarvo_media::testing;
using encode::EncodeSettings;
using encode::FfmpegPipeline;
using probe::CaptureBackend;
using probe::EncoderBackend;
using probe::VideoCodec;

// Settings shared by every test. The 320x240 size is what the frame-size arithmetic and the
// decoded-picture checks below depend on.
const EncodeSettings SETTINGS{.width = 320, .height = 240, .fps = 30, .kbps = 2500, .gop = 30};

// Pipe reads can return fewer bytes than asked, so this loops until n bytes have arrived. On end
// of file or a read error it returns the shorter prefix received so far, so a caller comparing
// sizes sees the shortfall.
std::string read_exact(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) return out.substr(0, got);
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// The application ignores SIGPIPE; the library's writes into pipes whose
// reader is gone rely on that. When a test has started a capture, the
// library is told to let it go at the end, so that its descriptors close.
class SckTest : public PipelineFixture {
 protected:
  // Each test sets ZARVO_SCK_LIB itself if it needs it. Clearing it first keeps a value left over
  // from an earlier test from changing which library is tried.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ::unsetenv("ZARVO_SCK_LIB");
    PipelineFixture::SetUp();
  }
  // The library is stopped before the base fixture's teardown, so its descriptors are closed by
  // the time the fixture's own checks run.
  void TearDown() override {
    // RTLD_NOLOAD gives a handle only if the library is already loaded in this process, that is,
    // if some test started a capture through it; otherwise nothing is stopped.
    if (void* lib = ::dlopen(ZARVO_SCK_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
      reinterpret_cast<void (*)()>(::dlsym(lib, "zarvo_sck_stop"))();
      ::dlclose(lib);  // drops only this reference
      // The count is polled rather than checked once. It must come back to descriptors_, the value
      // from before the test.
      eventually([&] { return open_descriptors() == descriptors_; });
    }
    PipelineFixture::TearDown();
  }

  // Starts a 640x480 virtual X server and points DISPLAY at it so the library captures that
  // screen. Its left and right halves get the colours that
  // TheScreenReachesH264FramesThatDecodeToIt expects back: red on the left, blue on the right. A
  // failed start becomes an exception, which fails the calling test.
  zarvo_test::Xvfb start_xvfb() {
    auto x = zarvo_test::Xvfb::start({.width = 640, .height = 480, .extra_args = {}});
    if (!x) throw std::runtime_error(x.error());
    ::setenv("DISPLAY", x->display().c_str(), 1);
    x->fill(0, 0, 320, 480, 0xff0000);
    x->fill(320, 0, 320, 480, 0x0000ff);
    return std::move(*x);
  }
};

// Each case must make start_sck_inprocess return -1 without any log record. Finding no library is
// not a warning.
TEST_F(SckTest, LibraryPathsThatGiveNoLibraryAreSilent) {
  // No ZARVO_SCK_LIB (or one that names no regular file) and no library
  // beside this test program.
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> env;
  };
  for (const auto& c : {Case{"unset", std::nullopt}, Case{"missing file", (dir / "nothing.so").string()},
                        Case{"directory", dir.path().string()}}) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv("ZARVO_SCK_LIB", c.env->c_str(), 1);
    } else {
      ::unsetenv("ZARVO_SCK_LIB");
    }
    EXPECT_EQ(encode::start_sck_inprocess(SETTINGS), -1);
  }
  EXPECT_TRUE(records().empty());
}

// The file exists but is no shared object. Exactly one warning is expected: "dlopen sck (", then
// the path and ": ", then the system's text, then a closing ")".
TEST_F(SckTest, AFileThatIsNoLibraryIsLoggedWithTheSystemsText) {
  TempDir dir;
  const fs::path fake = dir / "libzarvo_sck.so";
  write_file(fake, "not a shared object\n");
  ::setenv("ZARVO_SCK_LIB", fake.c_str(), 1);
  EXPECT_EQ(encode::start_sck_inprocess(SETTINGS), -1);
  const auto log = records();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, spdlog::level::warn);
  // rfind with position 0 can only match at the start, so a result of 0 means the text begins with
  // the prefix.
  EXPECT_EQ(log[0].text.rfind("dlopen sck (" + fake.string() + ": ", 0), 0u) << log[0].text;
  EXPECT_EQ(log[0].text.back(), ')');
}

TEST_F(SckTest, ALibraryWithoutTheStartFunctionIsLogged) {
  Dl_info info{};
  // The cast picks the double overload of std::cos, so that dladdr gets one well-defined address
  // inside the maths library.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&std::cos)), &info), 0);
  ::setenv("ZARVO_SCK_LIB", info.dli_fname, 1);  // the maths library: loadable, no zarvo_sck_start
  EXPECT_EQ(encode::start_sck_inprocess(SETTINGS), -1);
  EXPECT_EQ(records(), (std::vector<Record>{{spdlog::level::warn, "zarvo_media::encode", "dlsym zarvo_sck_start missing"}}));
}

// The real library is used but no display is set, so its start fails and "(1)" is logged. The
// descriptor count equalling its setup value shows that the pipe made for the capture left no end
// open.
TEST_F(SckTest, AFailedStartIsLoggedAndBothPipeEndsAreClosed) {
  ::setenv("ZARVO_SCK_LIB", ZARVO_SCK_LIBRARY, 1);
  ::unsetenv("DISPLAY");
  EXPECT_EQ(encode::start_sck_inprocess(SETTINGS), -1);
  EXPECT_EQ(records(),
            (std::vector<Record>{{spdlog::level::warn, "zarvo_media::encode", "sck-video in-process failed (1)"}}));
  EXPECT_EQ(open_descriptors(), descriptors_);
}

// Two starts in a row must give two different read ends. The second must deliver a full
// 320*240*3/2 = 115200-byte frame, and each start logs one info record. The test closes both ends
// itself; TearDown then stops the library.
TEST_F(SckTest, EachStartGivesANewReadEndWithFrames) {
  auto xvfb = start_xvfb();
  ::setenv("ZARVO_SCK_LIB", ZARVO_SCK_LIBRARY, 1);
  const int first = encode::start_sck_inprocess(SETTINGS);
  const int second = encode::start_sck_inprocess(SETTINGS);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(read_exact(second, 320 * 240 * 3 / 2).size(), 320u * 240 * 3 / 2);
  const Record started{spdlog::level::info, "zarvo_media::encode", "sck-video in-process 320x240@30"};
  EXPECT_EQ(records(), (std::vector<Record>{started, started}));
  ::close(first);
  ::close(second);
}

TEST_F(SckTest, TheLibraryIsFoundBesideTheExecutableUnderEitherName) {
  // A program that starts the capture, copied into a directory with the
  // library beside it. Without a display the library is found when its own
  // "no display" line and the failed start's record appear.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> files;  // file name, real library (else junk)
    bool found;
  };
  // In the third case the second name holds junk. The same outcome as the first case, with no
  // "dlopen sck" text, means libzarvo_sck.so is taken and the junk file is never opened. In the
  // last case only a .dylib is present, and it is expected not to be found.
  const Case cases[] = {
      {"libzarvo_sck.so", {{"libzarvo_sck.so", true}}, true},
      {"zarvo_sck.so", {{"zarvo_sck.so", true}}, true},
      {"libzarvo_sck.so first", {{"libzarvo_sck.so", true}, {"zarvo_sck.so", false}}, true},
      {"neither", {{"zarvo_sck.dylib", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path tool = dir / "zarvo";
    fs::copy_file(ZARVO_SCK_TOOL, tool);
    for (const auto& [file, real] : c.files) {
      if (real) {
        fs::copy_file(ZARVO_SCK_LIBRARY, dir / file);
      } else {
        write_file(dir / file, "junk\n");
      }
    }
    process::Command cmd;
    cmd.program = tool.string();
    // The environment holds only PATH, with no DISPLAY and no ZARVO_SCK_LIB, so the library can
    // only come from beside the copied tool.
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    cmd.in = process::Stdio::null();
    auto out = process::run_collect(std::move(cmd));
    ASSERT_TRUE(out);
    // "fd=-1" is expected in every case, because without a display even a found library fails to
    // start.
    EXPECT_EQ(out->out, "fd=-1\n");
    EXPECT_EQ(out->err.find("sck-video: no display\n") != std::string::npos, c.found) << out->err;
    EXPECT_EQ(out->err.find("sck-video in-process failed (1)") != std::string::npos, c.found) << out->err;
    EXPECT_EQ(out->err.find("dlopen sck"), std::string::npos) << out->err;
  }
}

// A probe that reports ffmpeg, AVFoundation capture and x264. With it, spawn first starts the
// in-process capture, as the logged records in the two tests below show.
probe::MediaProbe screen_probe() {
  probe::MediaProbe m;
  m.ffmpeg_found = true;
  m.capture = CaptureBackend::AvFoundation;
  m.h264_encoder = EncoderBackend::X264;
  return m;
}

// When the in-process start fails, spawn returns this error. The log then holds only the capture's
// warning, with no ffmpeg pipeline record after it.
TEST_F(SckTest, FailedInProcessCaptureStartsNoFfmpeg) {
  ::setenv("ZARVO_SCK_LIB", ZARVO_SCK_LIBRARY, 1);
  ::unsetenv("DISPLAY");
  auto error = run([]() -> asio::awaitable<std::optional<Error>> {
    auto started = co_await FfmpegPipeline::spawn(screen_probe(), SETTINGS);
    if (started) co_return std::nullopt;
    co_return started.error();
  }());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error,
            Error{Error::Other{"ScreenCaptureKit failed to start (dylib signature?). AVFoundation screen capture "
                               "freezes on this macOS — not used."}});
  EXPECT_EQ(records(),
            (std::vector<Record>{{spdlog::level::warn, "zarvo_media::encode", "sck-video in-process failed (1)"}}));
}

// Takes 30 frames from the live pipeline, checks that each is exactly one H.264 picture, and stops
// the pipeline. The frames are then joined into a file that ffprobe and ffmpeg check for size,
// codec and colours.
TEST_F(SckTest, TheScreenReachesH264FramesThatDecodeToIt) {
  auto xvfb = start_xvfb();
  ::setenv("ZARVO_SCK_LIB", ZARVO_SCK_LIBRARY, 1);
  std::vector<std::uint8_t> stream;
  int pictures = 0;
  auto result = run([&]() -> asio::awaitable<std::expected<void, Error>> {
    auto started = co_await FfmpegPipeline::spawn(screen_probe(), SETTINGS);
    if (!started) co_return std::unexpected(started.error());
    auto& [pipeline, frames] = *started;
    EXPECT_EQ(pipeline.capture(), CaptureBackend::AvFoundation);
    // A closed frame channel ends the loop early; the assertion that pictures equals 30 then
    // reports it.
    while (pictures < 30) {
      auto f = co_await frames.receive();
      if (!f) break;
      EXPECT_TRUE(is_one_picture(nal::AccessUnit{*f->data, f->keyframe}, VideoCodec::H264)) << "frame " << pictures;
      ++pictures;
      stream.insert(stream.end(), f->data->begin(), f->data->end());
    }
    // stop's result becomes the coroutine's result, so a failed stop fails the test at the
    // assertion below.
    co_return co_await FfmpegPipeline::stop(std::move(pipeline));
  }());
  ASSERT_TRUE(result) << to_string(result.error());
  ASSERT_EQ(pictures, 30);

  const auto log = records();
  // The capture's record must come before the pipeline's, since the capture is started first.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].text, "sck-video in-process 320x240@30");
  EXPECT_EQ(log[1].text, "ffmpeg pipeline encoder=x264 codec=H.264 capture=AVFoundation 320x240@30 gst=true");

  TempDir dir;
  const fs::path file = dir / "screen.h264";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  const std::string info = run_ok("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "stream=codec_name,width,height", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(info, "h264,320,240\n");
  // The first picture, decoded: red on the left, blue on the right.
  const std::string rgb = run_ok("ffmpeg", {"-v", "error", "-i", file.string(), "-frames:v", "1", "-f", "rawvideo",
                                            "-pix_fmt", "rgb24", "-"});
  // One decoded rgb24 frame is 320*240*3 = 230400 bytes.
  ASSERT_EQ(rgb.size(), 320u * 240 * 3);
  auto pixel = [&](int x, int y) {
    // Rows are 320 pixels of 3 bytes each. For example, pixel (40,10) starts at byte (10*320+40)*3
    // = 9720.
    const auto* p = reinterpret_cast<const std::uint8_t*>(rgb.data()) + (y * 320 + x) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  for (int y : {10, 120, 230}) {
    // The 640-wide screen arrives as a 320-wide picture, so its halves meet at x=160. x=40 and
    // x=280 lie well inside each half, and each channel may be off by up to 24.
    for (const auto& [x, want] : {std::pair{40, std::array<int, 3>{255, 0, 0}}, std::pair{280, std::array<int, 3>{0, 0, 255}}}) {
      const auto got = pixel(x, y);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 24) << "pixel " << x << "," << y << " channel " << k;
    }
  }
}

}  // namespace
