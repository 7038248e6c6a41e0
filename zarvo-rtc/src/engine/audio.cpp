#include "zarvo_rtc/engine/audio.hpp"

namespace zarvo_rtc::engine::audio {

void write_audio_frame(webrtc::SampleTrack& track, const pipeline::FrameBytes& packet,
                       std::chrono::nanoseconds nominal) {
  const webrtc::Sample sample{std::span<const std::uint8_t>(*packet), packet, std::chrono::system_clock::now(),
                              nominal};
  (void)track.write_sample(sample);
}

}  // namespace zarvo_rtc::engine::audio
