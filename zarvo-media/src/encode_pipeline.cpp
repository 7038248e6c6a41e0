// The video pipeline: the ffmpeg command, the framing of its output, and its stop.
#include "zarvo_media/encode/pipeline.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "zarvo_core/log.hpp"
#include "zarvo_media/encode/framing.hpp"
#include "zarvo_media/encode/sck_inprocess.hpp"

namespace zarvo_media::encode {

namespace asio = boost::asio;
namespace process = zarvo_core::process;
using probe::CaptureBackend;
using probe::VideoCodec;

namespace {

// Returned as the error when in-process capture fails on the AVFoundation backend; spawn has no
// fallback capture.
constexpr const char* SCK_FAILED =
    "ScreenCaptureKit failed to start (dylib signature?). AVFoundation screen capture freezes on this macOS — not used.";

std::shared_ptr<spdlog::logger> encode_log() { return zarvo_core::log::get("zarvo_media::encode"); }

}  // namespace

// For 30 fps this gives 1,000,000,000 / 30 = 33,333,333 ns; 0 and 1 both give one second, which
// also avoids dividing by zero.
std::chrono::nanoseconds video_frame_duration(std::uint32_t fps) {
  if (fps <= 1) return std::chrono::seconds(1);
  return std::chrono::nanoseconds(1'000'000'000 / fps);
}

// --- the output's framing -------------------------------------------------------

namespace {

// Cuts ffmpeg's output (Annex-B, or IVF for AV1) into frames of the frame
// rate's duration. Access units with no data are dropped (IVF frames go as
// they are).
class VideoFramer final : public child_pipe::Framer {
 public:
  VideoFramer(VideoCodec codec, std::uint32_t fps)
      : codec_(codec), duration_(video_frame_duration(fps)), annex_b_(codec) {}

  // Always returns true, so the reader stops only at end of stream, on a read error or when the
  // channel is closed.
  bool feed(std::span<const std::uint8_t> bytes, std::vector<EncodedFrame>& out) override {
    auto units = codec_ == VideoCodec::Av1 ? ivf_.feed(bytes) : annex_b_.feed(bytes);
    for (auto& unit : units) {
      if (unit.data.empty() && codec_ != VideoCodec::Av1) continue;
      out.push_back(EncodedFrame{std::make_shared<const std::vector<std::uint8_t>>(std::move(unit.data)),
                                 unit.keyframe, duration_});
    }
    return true;
  }

 private:
  VideoCodec codec_;
  std::chrono::nanoseconds duration_;
  AnnexBReader annex_b_;
  IvfReader ivf_;
};

}  // namespace

// --- the pipeline --------------------------------------------------------------

FfmpegPipeline::FfmpegPipeline(child_pipe::ChildPipe ffmpeg, VideoCodec codec, CaptureBackend capture,
                               probe::EncoderBackend encoder)
    : ffmpeg_(std::move(ffmpeg)), codec_(codec), capture_(capture), encoder_(encoder) {}

// The moved-from pipeline is left with no child, so destroying or stopping it does not touch this
// ffmpeg.
FfmpegPipeline::FfmpegPipeline(FfmpegPipeline&& other) noexcept
    : ffmpeg_(std::exchange(other.ffmpeg_, std::nullopt)),
      codec_(other.codec_),
      capture_(other.capture_),
      encoder_(other.encoder_) {}

FfmpegPipeline& FfmpegPipeline::operator=(FfmpegPipeline&& other) noexcept {
  if (this != &other) {
    // Our ffmpeg, if any, is killed and reaped as its handle goes.
    ffmpeg_ = std::exchange(other.ffmpeg_, std::nullopt);
    codec_ = other.codec_;
    capture_ = other.capture_;
    encoder_ = other.encoder_;
  }
  return *this;
}

// Returns the running pipeline and the receiving end of its frame channel. On the AVFoundation
// backend, capture runs in this process and its file descriptor becomes ffmpeg's stdin as raw
// NV12; otherwise stdin is null. A test source replaces the probed capture backend.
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

  // The codec and encoder come from the probe for the requested codec, and the framer below uses
  // that codec.
  const auto [codec, encoder] = media.encoding_for(s.codec);

  // A failed in-process capture ends the spawn here, before any command is built.
  if (sck_attempted && !capture_pipe) co_return std::unexpected(Error{Error::Other{SCK_FAILED}});
  const bool nv12_pipe = capture_pipe.valid();
  process::Command cmd = video_command(media, s, capture, nv12_pipe, encoder, codec);
  cmd.in = nv12_pipe ? process::Stdio::from(std::move(capture_pipe)) : process::Stdio::null();

  encode_log()->info("ffmpeg pipeline encoder={} codec={} capture={} {}x{}@{} gst={}", encoder, codec, capture,
                     s.width, s.height, s.fps, sck_attempted);

  const auto ex = co_await asio::this_coro::executor;
  auto started = child_pipe::ChildPipe::start(
      std::move(cmd),
      child_pipe::Output{std::make_unique<VideoFramer>(codec, std::max<std::uint32_t>(s.fps, 1)),
                         FRAME_CHANNEL_CAPACITY, "ffmpeg stdout not piped"},
      child_pipe::ErrorLog{"zarvo_media::encode", "ffmpeg: ", child_pipe::ErrorLog::Lines},
      child_pipe::OnTasks{ex});
  if (!started) co_return std::unexpected(started.error());
  co_return std::pair{FfmpegPipeline(std::move(started->first), codec, capture, encoder),
                      std::move(started->second)};
}

// Takes the pipeline by value, so the caller no longer holds the child. stop_async sends SIGKILL,
// so ending by a signal counts as a clean stop. Exit codes 0, 1 and 255 are also accepted; any
// other code becomes FfmpegExited.
asio::awaitable<std::expected<void, Error>> FfmpegPipeline::stop(FfmpegPipeline pipeline) {
  if (!pipeline.ffmpeg_) co_return std::expected<void, Error>{};
  auto status = co_await pipeline.ffmpeg_->stop_async();
  if (!status) {
    co_return std::unexpected(Error{Error::Io{std::error_code(status.error().code(), std::system_category())}});
  }
  if (status->signal()) co_return std::expected<void, Error>{};
  const int code = *status->code();
  if (code == 0 || code == 1 || code == 255) co_return std::expected<void, Error>{};
  co_return std::unexpected(Error{Error::FfmpegExited{code}});
}

}  // namespace zarvo_media::encode
