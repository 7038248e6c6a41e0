#pragma once
// The audio writer's per-viewer step: one Opus packet to one viewer's audio track.
#include <chrono>

#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/webrtc.hpp"

namespace zarvo_rtc::engine::audio {

// Writes the packet as one sample (wall-clock time, the packet's nominal
// duration) to the track, which packetizes it as Opus. A failure is dropped.
void write_audio_frame(webrtc::SampleTrack& track, const pipeline::FrameBytes& packet,
                       std::chrono::nanoseconds nominal);

}  // namespace zarvo_rtc::engine::audio
