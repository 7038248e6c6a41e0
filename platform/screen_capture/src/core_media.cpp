/*
 * Provides two SampleBuffer factories that return a shared_ptr. One wraps a pixel buffer with its
 * presentation time, and the other carries only a time with a null image.
 */
#include "zarvo_platform/screen_capture/core_media.hpp"

namespace zarvo_platform::screen_capture::core_media {

std::shared_ptr<SampleBuffer> SampleBuffer::create_for_image_buffer(std::shared_ptr<core_video::PixelBuffer> image,
                                                                    Time presentation) {
  return std::shared_ptr<SampleBuffer>(new SampleBuffer(std::move(image), presentation));
}

std::shared_ptr<SampleBuffer> SampleBuffer::create_without_image(Time presentation) {
  return std::shared_ptr<SampleBuffer>(new SampleBuffer(nullptr, presentation));
}

}  // namespace zarvo_platform::screen_capture::core_media
