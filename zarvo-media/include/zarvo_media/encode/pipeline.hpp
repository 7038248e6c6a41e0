#pragma once
// The video pipeline: one ffmpeg child that captures (or synthesises) the
// screen, encodes it and writes the encoded stream, which is cut into
// encoded frames and handed over on a bounded channel of 24.
//
// The channel is the back-pressure path: while it is full the output reader
// waits, ffmpeg blocks on its full output pipe, and with it the capture that
// feeds ffmpeg.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zarvo_media/child_pipe.hpp"
#include "zarvo_media/encode/command.hpp"
#include "zarvo_media/encode/frame.hpp"
#include "zarvo_media/error.hpp"
#include "zarvo_media/probe.hpp"

namespace zarvo_media::encode {

// One second divided by the frame rate, truncated to whole nanoseconds; one
// second for a frame rate of 0 or 1.
std::chrono::nanoseconds video_frame_duration(std::uint32_t fps);

// Room for this many frames between the output reader and the engine.
inline constexpr std::size_t FRAME_CHANNEL_CAPACITY = 24;

// A running video pipeline. Dropping it without stop() kills ffmpeg at once
// (and reaps it, which a killed child allows without delay).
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

  // Kills ffmpeg unless it already exited and waits for its exit status
  // without blocking the thread. Success for exit codes 0, 1 and 255 and for
  // an end by a signal; FfmpegExited for any other code; Io when the wait
  // fails.
  static boost::asio::awaitable<std::expected<void, Error>> stop(FfmpegPipeline pipeline);

  // A moved-from pipeline holds no child.
  FfmpegPipeline(FfmpegPipeline&& other) noexcept;
  FfmpegPipeline& operator=(FfmpegPipeline&& other) noexcept;
  FfmpegPipeline(const FfmpegPipeline&) = delete;
  FfmpegPipeline& operator=(const FfmpegPipeline&) = delete;
  ~FfmpegPipeline() = default;

  // What is actually encoded, from what, with what.
  probe::VideoCodec codec() const { return codec_; }
  probe::CaptureBackend capture() const { return capture_; }
  probe::EncoderBackend encoder() const { return encoder_; }

 private:
  FfmpegPipeline(child_pipe::ChildPipe ffmpeg, probe::VideoCodec codec, probe::CaptureBackend capture,
                 probe::EncoderBackend encoder);

  std::optional<child_pipe::ChildPipe> ffmpeg_;
  probe::VideoCodec codec_;
  probe::CaptureBackend capture_;
  probe::EncoderBackend encoder_;
};

}  // namespace zarvo_media::encode
