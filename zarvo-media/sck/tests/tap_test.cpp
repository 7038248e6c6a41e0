// The frame writer on synthetic capture buffers: which source samples land
// where, the frame sizes, what is skipped, and writes that fail.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tap.hpp"

namespace {

namespace cv = zarvo_platform::screen_capture::core_video;
namespace cm = zarvo_platform::screen_capture::core_media;
namespace sc = zarvo_platform::screen_capture::screen_capture_kit;

constexpr cv::OSType FORMAT_420V = cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE;
constexpr cv::OSType FORMAT_420F = cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_FULL_RANGE;

// Sample values that tell source positions apart.
std::uint8_t luma_at(std::size_t x, std::size_t y) { return static_cast<std::uint8_t>(x * 7 + y * 31 + 3); }
std::uint8_t cb_at(std::size_t cx, std::size_t cy) { return static_cast<std::uint8_t>(cx * 11 + cy * 17 + 1); }
std::uint8_t cr_at(std::size_t cx, std::size_t cy) { return static_cast<std::uint8_t>(cx * 5 + cy * 29 + 200); }

// A capture buffer whose samples follow luma_at / cb_at / cr_at. Row padding
// is filled with 0xEE, which no sample of these tests has at a read position.
std::shared_ptr<cv::PixelBuffer> patterned(std::size_t w, std::size_t h, cv::OSType format = FORMAT_420V) {
  auto b = cv::PixelBuffer::create(w, h, format);
  EXPECT_TRUE(b);
  if (!b || b->plane_count() != 2) return b;
  b->lock_base_address(cv::LockFlags::None);
  auto* y = static_cast<std::uint8_t*>(b->base_address_of_plane(0));
  auto* c = static_cast<std::uint8_t*>(b->base_address_of_plane(1));
  const std::size_t ys = b->bytes_per_row_of_plane(0);
  const std::size_t cs = b->bytes_per_row_of_plane(1);
  std::memset(y, 0xEE, ys * b->height_of_plane(0));
  std::memset(c, 0xEE, cs * b->height_of_plane(1));
  for (std::size_t row = 0; row < h; ++row)
    for (std::size_t x = 0; x < w; ++x) y[row * ys + x] = luma_at(x, row);
  for (std::size_t row = 0; row < b->height_of_plane(1); ++row) {
    for (std::size_t cx = 0; cx < b->width_of_plane(1); ++cx) {
      c[row * cs + 2 * cx] = cb_at(cx, row);
      c[row * cs + 2 * cx + 1] = cr_at(cx, row);
    }
  }
  b->unlock_base_address(cv::LockFlags::None);
  return b;
}

// A descriptor backed by memory: writes never block, and what was written
// can be read back.
struct MemFile {
  int fd = ::memfd_create("tap-test", MFD_CLOEXEC);
  ~MemFile() {
    if (fd >= 0) ::close(fd);
  }
  std::string contents() const {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
};

std::string write_one(std::int64_t width, std::int64_t height, cv::PixelBuffer& buffer) {
  MemFile file;
  zarvo_sck::Tap tap(width, height, file.fd);
  tap.write_nv12(buffer);
  EXPECT_EQ(buffer.lock_count(), 0) << "the buffer is unlocked again";
  return file.contents();
}

struct Resample {
  const char* name;
  std::size_t src_w, src_h;
  std::int64_t req_w, req_h;
  std::size_t frame_bytes;
  // Source luma column and row read for output (x, y), and source chroma pair
  // and row read for output pair (cx, cy), as the case states them.
  std::function<std::size_t(std::size_t)> sx, sy, scx, scy;
  cv::OSType format = FORMAT_420V;
};

TEST(TapResampleTest, OutputSamplesComeFromTheNearestSourceSamples) {
  auto same = [](std::size_t i) { return i; };
  auto twice = [](std::size_t i) { return 2 * i; };
  auto half = [](std::size_t i) { return i / 2; };
  const Resample cases[] = {
      // 2560x1440 captured, 1280x720 asked: every second row and column.
      {"halving", 2560, 1440, 1280, 720, 1'382'400, twice, twice, twice, twice},
      // Same size: copied sample for sample, row padding left out.
      {"same size", 640, 360, 640, 360, 345'600, same, same, same, same},
      {"same size, full range", 640, 360, 640, 360, 345'600, same, same, same, same, FORMAT_420F},
      // A smaller source is enlarged by repeating each sample in a 2 x 2 block.
      {"enlarging", 640, 360, 1280, 720, 1'382'400, half, half, half, half},
      // Odd request: the frame is 1278 x 720; 1920 / 1278 and 1080 / 720 per step.
      {"odd request", 1920, 1080, 1279, 721, 1'380'240,
       [](std::size_t x) { return x * 1920 / 1278; }, [](std::size_t y) { return y * 1080 / 720; },
       [](std::size_t cx) { return cx * 960 / 639; }, [](std::size_t cy) { return cy * 540 / 360; }},
      // Odd source 7 x 5 to 4 x 2: chroma reads 3 pairs by 2 rows of the 4 x 3
      // the buffer holds; the last (odd) pair column and row are never read.
      {"odd source", 7, 5, 4, 2, 12, [](std::size_t x) { return x * 7 / 4; }, [](std::size_t y) { return y * 5 / 2; },
       [](std::size_t cx) { return cx * 3 / 2; }, [](std::size_t) { return std::size_t{0}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = patterned(c.src_w, c.src_h, c.format);
    const std::string frame = write_one(c.req_w, c.req_h, *src);
    ASSERT_EQ(frame.size(), c.frame_bytes);
    const std::size_t W = static_cast<std::size_t>(c.req_w) & ~std::size_t{1};
    const std::size_t H = static_cast<std::size_t>(c.req_h) & ~std::size_t{1};
    std::size_t wrong = 0;
    for (std::size_t y = 0; y < H; ++y) {
      for (std::size_t x = 0; x < W; ++x) {
        if (static_cast<std::uint8_t>(frame[y * W + x]) != luma_at(c.sx(x), c.sy(y))) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u) << "luma samples from the wrong place";
    wrong = 0;
    for (std::size_t cy = 0; cy < H / 2; ++cy) {
      for (std::size_t cx = 0; cx < W / 2; ++cx) {
        const std::size_t at = W * H + cy * W + 2 * cx;
        if (static_cast<std::uint8_t>(frame[at]) != cb_at(c.scx(cx), c.scy(cy)) ||
            static_cast<std::uint8_t>(frame[at + 1]) != cr_at(c.scx(cx), c.scy(cy))) {
          ++wrong;
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << "chroma pairs from the wrong place";
  }
}

TEST(TapResampleTest, ClampsToTheLastSourceSampleWhenEnlargingOddSources) {
  // 3 x 3 to 8 x 8: luma column x reads min(x * 3 / 8, 2); the one chroma pair
  // and row of a 3 x 3 source (3 / 2 = 1) serves every output pair.
  auto src = patterned(3, 3);
  const std::string frame = write_one(8, 8, *src);
  ASSERT_EQ(frame.size(), 96u);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[7]), luma_at(2, 0));
  EXPECT_EQ(static_cast<std::uint8_t>(frame[7 * 8 + 7]), luma_at(2, 2));
  for (std::size_t i = 64; i < 96; i += 2) {
    EXPECT_EQ(static_cast<std::uint8_t>(frame[i]), cb_at(0, 0));
    EXPECT_EQ(static_cast<std::uint8_t>(frame[i + 1]), cr_at(0, 0));
  }
}

TEST(TapResampleTest, SourceOfOneRowOrColumnReadsItsFirstChromaPair) {
  // sh = 1 or sw = 1: no whole chroma row or pair; the first one is read.
  struct Case {
    std::size_t w, h;
  };
  for (const Case c : {Case{1, 40}, Case{40, 1}, Case{1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto src = patterned(c.w, c.h);
    const std::string frame = write_one(4, 4, *src);
    ASSERT_EQ(frame.size(), 24u);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[16]), cb_at(0, 0));
    EXPECT_EQ(static_cast<std::uint8_t>(frame[17]), cr_at(0, 0));
  }
}

// Builds a buffer over caller-owned planes (strides and plane sizes as given).
std::shared_ptr<cv::PixelBuffer> over_planes(std::size_t w, std::size_t h, cv::OSType format,
                                             std::vector<std::uint8_t>& luma, std::vector<std::uint8_t>& chroma,
                                             bool chroma_base = true) {
  return cv::PixelBuffer::create_with_planar_bytes(
      w, h, format,
      {cv::PlaneBytes{luma.data(), w, h, w}, cv::PlaneBytes{chroma_base ? chroma.data() : nullptr, (w + 1) / 2,
                                                              (h + 1) / 2, 2 * ((w + 1) / 2)}});
}

TEST(TapSkipTest, WritesNothingForWhatIsNotAFrame) {
  std::vector<std::uint8_t> luma(64 * 64, 16);
  std::vector<std::uint8_t> chroma(64 * 32, 128);
  struct Case {
    const char* name;
    std::function<std::shared_ptr<cv::PixelBuffer>()> buffer;
    std::int64_t req_w, req_h;
  };
  const Case cases[] = {
      {"32-bit BGRA", [] { return cv::PixelBuffer::create(64, 64, cv::PIXEL_FORMAT_32BGRA); }, 64, 64},
      {"another 4:2:0 code", [&] { return over_planes(64, 64, cv::four_char_code('y', '4', '2', '0'), luma, chroma); },
       64, 64},
      {"zero width", [&] { return over_planes(0, 64, FORMAT_420V, luma, chroma); }, 64, 64},
      {"zero height", [&] { return over_planes(64, 0, FORMAT_420V, luma, chroma); }, 64, 64},
      {"no chroma base address", [&] { return over_planes(64, 64, FORMAT_420V, luma, chroma, false); }, 64, 64},
      // Requested height 1 gives H = 0 and width 1 gives W = 0: empty frames.
      {"height 1", [] { return patterned(64, 64); }, 64, 1},
      {"width 1", [] { return patterned(64, 64); }, 1, 64},
      {"zero size", [] { return patterned(64, 64); }, 0, 0},
      {"negative size", [] { return patterned(64, 64); }, -6, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = c.buffer();
    ASSERT_TRUE(b);
    testing::internal::CaptureStderr();
    const std::string frame = write_one(c.req_w, c.req_h, *b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(frame.size(), 0u);
  }
}

// A stream only to pass to the callbacks (never started).
std::shared_ptr<sc::Stream> idle_stream() {
  return sc::Stream::create(nullptr, sc::StreamConfiguration{}, std::weak_ptr<sc::StreamDelegate>{});
}

TEST(TapCallbackTest, WritesScreenSamplesWithAnImageOnly) {
  MemFile file;
  zarvo_sck::Tap tap(64, 32, file.fd);
  auto stream = idle_stream();
  auto image = patterned(64, 32);
  auto with_image = cm::SampleBuffer::create_for_image_buffer(image, cm::Time::make(1, 30));
  auto without_image = cm::SampleBuffer::create_without_image(cm::Time::make(2, 30));

  tap.stream_did_output_sample_buffer(*stream, *without_image, sc::StreamOutputType::Screen);
  tap.stream_did_output_sample_buffer(*stream, *with_image, sc::StreamOutputType::Audio);
  EXPECT_EQ(file.contents().size(), 0u);
  tap.stream_did_output_sample_buffer(*stream, *with_image, sc::StreamOutputType::Screen);
  tap.stream_did_output_sample_buffer(*stream, *with_image, sc::StreamOutputType::Screen);
  const std::string written = file.contents();
  ASSERT_EQ(written.size(), 2u * 64 * 32 * 3 / 2) << "two frames, back to back";
  EXPECT_EQ(written.substr(0, 3072), written.substr(3072));
}

TEST(TapCallbackTest, StreamStoppedWithErrorWritesOneLine) {
  zarvo_sck::Tap tap(64, 32, -1);
  auto stream = idle_stream();
  testing::internal::CaptureStderr();
  tap.stream_did_stop_with_error(*stream, {"zarvo.screen_capture", -3805, "The display went away."});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sck-video: The display went away.\n");
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(TapDescriptorTest, ClosedWithTheTapOnlyOnceAdopted) {
  for (const bool adopt : {false, true}) {
    SCOPED_TRACE(adopt ? "adopted" : "not adopted");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    {
      zarvo_sck::Tap tap(64, 32, p[1]);
      if (adopt) tap.adopt_descriptor();
    }
    EXPECT_EQ(is_open(p[1]), !adopt);
    if (!adopt) ::close(p[1]);
    ::close(p[0]);
  }
}

TEST(TapDescriptorTest, WritesLumaThenChromaAndNoChromaAfterAFailedLumaWrite) {
  // Each write on a datagram socket is one message, and a message larger than
  // the send buffer fails as a whole: a 128 x 128 frame's luma (16384 bytes)
  // fails while its chroma (8192) would fit.
  struct Case {
    std::int64_t size;
    std::vector<std::size_t> messages;
  };
  for (const Case& c : {Case{32, {1024, 512}}, Case{128, {}}}) {
    SCOPED_TRACE(c.size);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    const int sndbuf = 6000;  // the kernel doubles it: 12000 bytes
    ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    auto image = patterned(static_cast<std::size_t>(c.size), static_cast<std::size_t>(c.size));
    {
      zarvo_sck::Tap tap(c.size, c.size, sv[0]);
      tap.adopt_descriptor();
      tap.write_nv12(*image);
    }
    std::vector<std::size_t> got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.push_back(static_cast<std::size_t>(n));
    EXPECT_EQ(got, c.messages);
    ::close(sv[1]);
  }
}

std::size_t read_until_eof(int fd) {
  std::size_t total = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

TEST(TapDescriptorTest, WritesWithoutAReaderFailQuietlyAndLaterFramesGoThrough) {
  // The application ignores SIGPIPE, so a write without a reader fails with EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  char dir_template[] = "/tmp/tap-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/frames";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int first_reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(first_reader, 0);
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(first_reader);

  auto image = patterned(640, 360);
  const std::size_t frame = 640u * 360 * 3 / 2;
  auto tap = std::make_unique<zarvo_sck::Tap>(640, 360, writer);
  tap->adopt_descriptor();
  testing::internal::CaptureStderr();
  tap->write_nv12(*image);  // no reader: fails
  tap->write_nv12(*image);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const int second_reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(second_reader, 0);
  ::fcntl(second_reader, F_SETFL, 0);
  std::size_t received = 0;
  std::thread reader([&] { received = read_until_eof(second_reader); });
  tap->write_nv12(*image);  // a reader again: whole frames go through
  tap->write_nv12(*image);
  tap.reset();  // closes the writer, which ends the reader
  reader.join();
  ::close(second_reader);
  EXPECT_EQ(received, 2 * frame) << "whole frames only, nothing of the failed ones";
  ::unlink(path.c_str());
  ::rmdir(dir_template);
}

}  // namespace
