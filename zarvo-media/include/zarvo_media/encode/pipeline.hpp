#pragma once
// The video pipeline: one ffmpeg child that captures (or synthesises) the
// screen, encodes it and writes the encoded stream, which is cut into
// encoded frames and handed over on a bounded channel of 24.
//
// The channel is the back-pressure path: while it is full the output reader
// waits, ffmpeg blocks on its full output pipe, and with it the capture that
// feeds ffmpeg.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarvo_core/channel.hpp"
#include "zarvo_media/encode/command.hpp"
#include "zarvo_media/error.hpp"
#include "zarvo_media/probe.hpp"
#include "zarvo_core/process.hpp"

namespace zarvo_media::encode {

// The bytes of one encoded unit: one immutable buffer, shared, never copied
// per receiver.
using FrameBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One encoded unit from a media pipeline: one Annex-B access unit (H.264,
// HEVC; 00 00 00 01 before every NAL unit), one IVF frame payload (AV1) or
// one Opus packet.
struct EncodedFrame {
  FrameBytes data;
  bool keyframe = false;
  std::chrono::nanoseconds duration{0};
};

// One second divided by the frame rate, truncated to whole nanoseconds; one
// second for a frame rate of 0 or 1.
std::chrono::nanoseconds video_frame_duration(std::uint32_t fps);

// Room for this many frames between the output reader and the engine.
inline constexpr std::size_t FRAME_CHANNEL_CAPACITY = 24;

// The receiving end of a pipeline's frames. Dropping it makes the reader's
// next send fail, which ends the reader and closes ffmpeg's output. Once the
// output has ended and every frame sent before was taken, it reports closed.
using FrameReceiver = zarvo_core::channel::BoundedReceiver<EncodedFrame>;
// The reader's end of the frame channel; dropping it ends the channel.
using FrameSender = zarvo_core::channel::BoundedSender<EncodedFrame>;

// A running video pipeline. Dropping it without stop() kills its children
// at once (and reaps them, which a killed child allows without delay).
class FfmpegPipeline {
 public:
  // Starts ffmpeg for the probe's capture source (the synthetic test source
  // when settings.test_source) with the encoder of the wanted codec, or of
  // H.264 when the probe has none for it, and starts the error and output
  // reader tasks on the calling coroutine's executor. Completes without
  // suspending. When the source is AVFoundation the screen is captured in
  // process (start_sck_inprocess) and piped into ffmpeg as raw NV12.
  static boost::asio::awaitable<std::expected<std::pair<FfmpegPipeline, FrameReceiver>, Error>> spawn(
      probe::MediaProbe media, EncodeSettings settings);

  // Kills ffmpeg (and a capture child) unless it already exited and waits
  // for its exit status without blocking the thread. Success for exit codes
  // 0, 1 and 255 and for an end by a signal; FfmpegExited for any other code;
  // Io when the wait fails.
  static boost::asio::awaitable<std::expected<void, Error>> stop(FfmpegPipeline pipeline);

  FfmpegPipeline(FfmpegPipeline&&) noexcept;
  FfmpegPipeline& operator=(FfmpegPipeline&&) noexcept;
  FfmpegPipeline(const FfmpegPipeline&) = delete;
  FfmpegPipeline& operator=(const FfmpegPipeline&) = delete;
  ~FfmpegPipeline();

  // What is actually encoded, from what, with what.
  probe::VideoCodec codec() const { return codec_; }
  probe::CaptureBackend capture() const { return capture_; }
  probe::EncoderBackend encoder() const { return encoder_; }

 private:
  FfmpegPipeline(zarvo_core::process::Child child, probe::VideoCodec codec, probe::CaptureBackend capture,
                 probe::EncoderBackend encoder);
  void kill_children();

  std::optional<zarvo_core::process::Child> child_;
  // A second child feeding ffmpeg; never started here, but stopped and
  // killed like ffmpeg when present.
  std::optional<zarvo_core::process::Child> capture_child_;
  probe::VideoCodec codec_;
  probe::CaptureBackend capture_;
  probe::EncoderBackend encoder_;
};

}  // namespace zarvo_media::encode
