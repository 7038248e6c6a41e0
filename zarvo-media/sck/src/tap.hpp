#pragma once
// Tap: the frame writer of one capture stream. It receives the stream's
// frames, brings each to the requested size and writes it as raw NV12 to the
// descriptor it was given.
//
// The NV12 frame stream: frames back to back, no header or delimiter, each
// W x H luma bytes (rows top first, no padding) followed by H / 2 rows of W / 2
// Cb Cr pairs, where W and H are the requested width and height with the
// lowest bit cleared. Samples are copied from the capture unchanged (no
// colour conversion); sizes are changed by nearest-neighbour sampling.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zarvo_platform/screen_capture/core_media.hpp"
#include "zarvo_platform/screen_capture/core_video.hpp"
#include "zarvo_platform/screen_capture/foundation.hpp"
#include "zarvo_platform/screen_capture/screen_capture_kit.hpp"

namespace zarvo_sck {

// Writes "sck-video: <text>" and a line feed to standard error in one write.
void say(const std::string& text);

class Tap final : public zarvo_platform::screen_capture::screen_capture_kit::StreamOutput,
                  public zarvo_platform::screen_capture::screen_capture_kit::StreamDelegate {
 public:
  // Does not take the descriptor yet: see adopt_descriptor.
  Tap(std::int64_t width, std::int64_t height, std::int32_t fd);
  ~Tap() override;
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // From now on the descriptor is the Tap's and is closed with it. Called once
  // the start that made this Tap has succeeded; a Tap that never adopted its
  // descriptor leaves it open.
  void adopt_descriptor();

  // Frames: samples of the screen type with an image are written; others are ignored.
  void stream_did_output_sample_buffer(
      zarvo_platform::screen_capture::screen_capture_kit::Stream& stream,
      const zarvo_platform::screen_capture::core_media::SampleBuffer& sample,
      zarvo_platform::screen_capture::screen_capture_kit::StreamOutputType type) override;
  // Writes "sck-video: <description>" to standard error.
  void stream_did_stop_with_error(zarvo_platform::screen_capture::screen_capture_kit::Stream& stream,
                                  const zarvo_platform::screen_capture::foundation::Error& error) override;

  // Writes one frame taken from `buffer`, which must be bi-planar 4:2:0
  // ('420v' or '420f') with a size of at least 1 x 1; anything else is
  // skipped without a trace. A failed write is not reported: it ends this
  // frame (no chroma after a failed luma write) and the next frame is tried as
  // usual. Frames are written one at a time (the stream's serial queue).
  void write_nv12(zarvo_platform::screen_capture::core_video::PixelBuffer& buffer);

 private:
  const std::int64_t width_;
  const std::int64_t height_;
  zarvo_platform::screen_capture::foundation::FileHandle out_;
  std::mutex lock_;  // held around the two writes of one frame
  std::atomic<bool> owns_fd_{false};
  // The frame being built and the sampling tables, kept between frames (the
  // sizes rarely change) so that nothing is allocated or faulted in per frame.
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace zarvo_sck
