// The video pipeline: the ffmpeg child, its two reader tasks and the frame channel.
#include "zarvo_media/encode/pipeline.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarvo_core/log.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_media/encode/framing.hpp"
#include "zarvo_media/encode/sck_inprocess.hpp"

namespace zarvo_media::encode {

namespace asio = boost::asio;
namespace process = zarvo_core::process;
using boost::system::error_code;
using probe::CaptureBackend;
using probe::VideoCodec;

namespace {

constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr const char* SCK_FAILED =
    "ScreenCaptureKit failed to start (dylib signature?). AVFoundation screen capture freezes on this macOS — not used.";

std::shared_ptr<spdlog::logger> encode_log() { return zarvo_core::log::get("zarvo_media::encode"); }

}  // namespace

std::chrono::nanoseconds video_frame_duration(std::uint32_t fps) {
  if (fps <= 1) return std::chrono::seconds(1);
  return std::chrono::nanoseconds(1'000'000'000 / fps);
}

// --- reader tasks ------------------------------------------------------------

namespace {

// Logs every line of ffmpeg's standard error, trimmed, as "ffmpeg: {}". Ends
// at the end of the stream, at a read error or at a line that is not UTF-8.
asio::awaitable<void> read_errors(asio::posix::stream_descriptor err) {
  auto log = encode_log();
  asio::streambuf buffer(std::numeric_limits<std::size_t>::max());
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(err, buffer, '\n', nothrow_awaitable);
    std::string line;
    if (!ec) {
      line.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
      buffer.consume(n);
    } else if (ec == asio::error::eof && buffer.size() > 0) {
      line.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));  // a last line without a line feed
      buffer.consume(buffer.size());
    } else {
      co_return;
    }
    if (!zarvo_core::text::is_valid_utf8(line)) co_return;
    log->warn("ffmpeg: {}", zarvo_core::text::trim_white_space(line));
    if (ec) co_return;
  }
}

// Cuts ffmpeg's standard output into frames and sends them, waiting while the
// channel is full. Ends at the end of the output, at a read error, or when
// the receiver is gone; bytes not yet cut into a frame are dropped.
asio::awaitable<void> read_output(asio::posix::stream_descriptor out, FrameSender frames, std::uint32_t fps,
                                  VideoCodec codec) {
  const auto duration = video_frame_duration(fps);
  std::vector<std::uint8_t> chunk(65536);
  AnnexBReader annex_b(codec);
  IvfReader ivf;
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(chunk), nothrow_awaitable);
    if (ec || n == 0) break;
    const std::span<const std::uint8_t> got(chunk.data(), n);
    auto units = codec == VideoCodec::Av1 ? ivf.feed(got) : annex_b.feed(got);
    for (auto& unit : units) {
      if (unit.data.empty() && codec != VideoCodec::Av1) continue;
      EncodedFrame frame{std::make_shared<const std::vector<std::uint8_t>>(std::move(unit.data)), unit.keyframe,
                         duration};
      auto sent = co_await frames.send(std::move(frame));
      if (!sent) co_return;
    }
  }
  // Dropping `frames` here ends the channel behind the frames sent.
}

}  // namespace

// --- the pipeline --------------------------------------------------------------

FfmpegPipeline::FfmpegPipeline(process::Child child, VideoCodec codec, CaptureBackend capture,
                               probe::EncoderBackend encoder)
    : child_(std::move(child)), codec_(codec), capture_(capture), encoder_(encoder) {}

FfmpegPipeline::FfmpegPipeline(FfmpegPipeline&&) noexcept = default;

FfmpegPipeline& FfmpegPipeline::operator=(FfmpegPipeline&& other) noexcept {
  if (this != &other) {
    kill_children();
    child_ = std::move(other.child_);
    capture_child_ = std::move(other.capture_child_);
    codec_ = other.codec_;
    capture_ = other.capture_;
    encoder_ = other.encoder_;
  }
  return *this;
}

FfmpegPipeline::~FfmpegPipeline() { kill_children(); }

void FfmpegPipeline::kill_children() {
  // A Child that is dropped while running is sent SIGKILL and reaped.
  capture_child_.reset();
  child_.reset();
}

asio::awaitable<std::expected<std::pair<FfmpegPipeline, FrameReceiver>, Error>> FfmpegPipeline::spawn(
    probe::MediaProbe media, EncodeSettings s) {
  if (!media.ffmpeg_found) co_return std::unexpected(Error{Error::FfmpegNotFound{}});
  const CaptureBackend capture = s.test_source ? CaptureBackend{CaptureBackend::TestSrc} : media.capture;

  bool sck_attempted = false;
  process::UniqueFd capture_pipe;
  if (capture == CaptureBackend::AvFoundation) {
    sck_attempted = true;
    const int fd = start_sck_inprocess(s);
    if (fd >= 0) capture_pipe.reset(fd);
  }

  const auto [codec, encoder] = media.encoding_for(s.codec);

  if (sck_attempted && !capture_pipe) co_return std::unexpected(Error{Error::Other{SCK_FAILED}});
  const bool nv12_pipe = capture_pipe.valid();
  process::Command cmd = video_command(media, s, capture, nv12_pipe, encoder, codec);
  cmd.in = nv12_pipe ? process::Stdio::from(std::move(capture_pipe)) : process::Stdio::null();
  cmd.out = process::Stdio::piped();
  cmd.err = process::Stdio::piped();

  encode_log()->info("ffmpeg pipeline encoder={} codec={} capture={} {}x{}@{} gst={}", encoder, codec, capture,
                     s.width, s.height, s.fps, sck_attempted);

  auto child = process::Child::spawn(std::move(cmd));
  if (!child) {
    co_return std::unexpected(Error{Error::Io{std::error_code(child.error().code(), std::system_category())}});
  }
  auto ex = co_await asio::this_coro::executor;

  if (process::UniqueFd err = child->take_stderr()) {
    asio::co_spawn(ex, read_errors(asio::posix::stream_descriptor(ex, err.release())), asio::detached);
  }
  process::UniqueFd out = child->take_stdout();
  if (!out) co_return std::unexpected(Error{Error::Other{"ffmpeg stdout not piped"}});
  auto frames = zarvo_core::channel::BoundedChannel<EncodedFrame>::create(FRAME_CHANNEL_CAPACITY);
  asio::co_spawn(ex,
                 read_output(asio::posix::stream_descriptor(ex, out.release()), std::move(frames.first),
                             std::max<std::uint32_t>(s.fps, 1), codec),
                 asio::detached);
  co_return std::pair{FfmpegPipeline(std::move(*child), codec, capture, encoder), std::move(frames.second)};
}

namespace {

// Waits for a child to end without blocking the thread: a pidfd becomes
// readable once the process has ended. Where pidfds are missing the wait
// blocks (the child has been sent SIGKILL by then, so not for long).
asio::awaitable<std::expected<process::ExitStatus, process::Error>> wait_for_exit(process::Child& child) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor waiter(co_await asio::this_coro::executor, pidfd);
    (void)co_await waiter.async_wait(asio::posix::stream_descriptor::wait_read, nothrow_awaitable);
  }
  co_return child.wait();
}

}  // namespace

asio::awaitable<std::expected<void, Error>> FfmpegPipeline::stop(FfmpegPipeline pipeline) {
  if (pipeline.capture_child_) {
    process::Child& c = *pipeline.capture_child_;
    if (auto st = c.try_wait(); !st || !*st) (void)c.kill();
    c.take_stdin();
    c.take_stdout();
    c.take_stderr();
    pipeline.capture_child_.reset();
  }
  if (!pipeline.child_) co_return std::expected<void, Error>{};
  process::Child& ffmpeg = *pipeline.child_;
  if (auto st = ffmpeg.try_wait(); !st || !*st) (void)ffmpeg.kill();
  ffmpeg.take_stdin();
  auto status = co_await wait_for_exit(ffmpeg);
  if (!status) {
    co_return std::unexpected(Error{Error::Io{std::error_code(status.error().code(), std::system_category())}});
  }
  if (status->signal()) co_return std::expected<void, Error>{};
  const int code = *status->code();
  if (code == 0 || code == 1 || code == 255) co_return std::expected<void, Error>{};
  co_return std::unexpected(Error{Error::FfmpegExited{code}});
}

}  // namespace zarvo_media::encode
