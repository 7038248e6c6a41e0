#pragma once
// Stand-in for the CoreMedia pieces the screen-capture bridge uses: times and
// sample buffers that may carry an image.
#include <cstdint>
#include <memory>

#include "zarvo_platform/screen_capture/core_video.hpp"

namespace zarvo_platform::screen_capture::core_media {

// value / timescale seconds; invalid when the timescale is not positive.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;

  static constexpr Time make(std::int64_t value, std::int32_t timescale) { return Time{value, timescale}; }
  constexpr bool valid() const { return timescale > 0; }
};

class SampleBuffer {
 public:
  // A sample carrying an image.
  static std::shared_ptr<SampleBuffer> create_for_image_buffer(std::shared_ptr<core_video::PixelBuffer> image,
                                                               Time presentation);
  // A sample with no image (for example a frame in which nothing changed).
  static std::shared_ptr<SampleBuffer> create_without_image(Time presentation);

  // The image, or null.
  const std::shared_ptr<core_video::PixelBuffer>& image_buffer() const { return image_; }
  Time presentation_time_stamp() const { return presentation_; }

 private:
  SampleBuffer(std::shared_ptr<core_video::PixelBuffer> image, Time presentation)
      : image_(std::move(image)), presentation_(presentation) {}
  std::shared_ptr<core_video::PixelBuffer> image_;
  Time presentation_;
};

}  // namespace zarvo_platform::screen_capture::core_media
