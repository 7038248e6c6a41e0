#pragma once
// Short real clips for tests, encoded at test time.
#include <cstdint>
#include <vector>

namespace zarvo_rtc::webrtc::testing {

using Frame = std::vector<std::uint8_t>;

// ffmpeg's test pattern at 320x240, 30 fps, one key frame a second, as
// Annex-B access units (each beginning with its access unit delimiter).
std::vector<Frame> h264_access_units(int frames);
std::vector<Frame> hevc_access_units(int frames);
// The same pattern as AV1 (libaom), one IVF frame payload per frame.
std::vector<Frame> av1_frames(int frames);
// 20 ms Opus packets of a stereo 48 kHz tone.
std::vector<Frame> opus_packets(int count);

}  // namespace zarvo_rtc::webrtc::testing
