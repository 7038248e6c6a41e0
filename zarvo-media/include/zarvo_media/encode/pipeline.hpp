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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarvo_media/encode/command.hpp"
#include "zarvo_media/error.hpp"
#include "zarvo_media/probe.hpp"
#include "zarvo_media/process.hpp"

namespace zarvo_media::encode {

// One encoded unit from a media pipeline: one Annex-B access unit (H.264,
// HEVC; 00 00 00 01 before every NAL unit), one IVF frame payload (AV1) or
// one Opus packet. The bytes are shared, never copied per receiver.
struct EncodedFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  bool keyframe = false;
  std::chrono::nanoseconds duration{0};
};

// One second divided by the frame rate, truncated to whole nanoseconds; one
// second for a frame rate of 0 or 1.
std::chrono::nanoseconds video_frame_duration(std::uint32_t fps);

// Room for this many frames between the output reader and the engine.
inline constexpr std::size_t FRAME_CHANNEL_CAPACITY = 24;

class ThreadFrameSender;

// The receiving end of a pipeline's frames. Dropping it makes the output
// reader's next send fail, which ends the reader and closes ffmpeg's output.
// Drop it before the io_context it was made on.
class FrameReceiver {
 public:
  FrameReceiver(FrameReceiver&&) noexcept;
  FrameReceiver& operator=(FrameReceiver&&) noexcept;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver();

  // The next frame, waiting for one; none once the output has ended and every
  // frame sent before was received.
  boost::asio::awaitable<std::optional<EncodedFrame>> receive();
  // A frame that is already waiting; none otherwise (ended() tells whether
  // none will ever come).
  std::optional<EncodedFrame> try_receive();
  bool ended() const;

  struct Shared;

 private:
  friend class FfmpegPipeline;
  friend std::pair<ThreadFrameSender, FrameReceiver> make_thread_frame_channel(const boost::asio::any_io_executor&,
                                                                               std::size_t);
  explicit FrameReceiver(std::shared_ptr<Shared> s);
  std::optional<EncodedFrame> take(bool failed, std::optional<EncodedFrame> item);
  std::shared_ptr<Shared> s_;
  bool ended_ = false;
};

// The sending end of a frame channel for a plain thread (the audio
// pipeline's reader): send() blocks the thread while the channel is full.
// Dropping it ends the channel: the receiver takes what is queued, then
// sees the end.
class ThreadFrameSender {
 public:
  ThreadFrameSender(ThreadFrameSender&&) noexcept = default;
  ThreadFrameSender& operator=(ThreadFrameSender&&) = delete;
  ThreadFrameSender(const ThreadFrameSender&) = delete;
  ThreadFrameSender& operator=(const ThreadFrameSender&) = delete;
  ~ThreadFrameSender();

  // Sends, waiting while the channel is full; false once the receiver is gone.
  bool send(EncodedFrame frame);

 private:
  friend std::pair<ThreadFrameSender, FrameReceiver> make_thread_frame_channel(const boost::asio::any_io_executor&,
                                                                               std::size_t);
  explicit ThreadFrameSender(std::shared_ptr<FrameReceiver::Shared> s) : s_(std::move(s)) {}
  bool send_item(std::optional<EncodedFrame> item);
  std::shared_ptr<FrameReceiver::Shared> s_;
};

// A frame channel with room for `capacity` frames, its receiver on `ex` and
// its sender for a plain thread.
std::pair<ThreadFrameSender, FrameReceiver> make_thread_frame_channel(const boost::asio::any_io_executor& ex,
                                                                      std::size_t capacity);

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
  FfmpegPipeline(process::Child child, probe::VideoCodec codec, probe::CaptureBackend capture,
                 probe::EncoderBackend encoder);
  void kill_children();

  std::optional<process::Child> child_;
  // A second child feeding ffmpeg; never started here, but stopped and
  // killed like ffmpeg when present.
  std::optional<process::Child> capture_child_;
  probe::VideoCodec codec_;
  probe::CaptureBackend capture_;
  probe::EncoderBackend encoder_;
};

}  // namespace zarvo_media::encode
