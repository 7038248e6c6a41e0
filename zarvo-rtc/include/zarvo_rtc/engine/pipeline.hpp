#pragma once
// The video writer's per-viewer step: one encoded frame to one viewer's
// video output.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zarvo_media/encode/pipeline.hpp"
#include "zarvo_rtc/video_out.hpp"

namespace zarvo_rtc::engine::pipeline {

// An encoded frame's bytes, as the media pipelines hand them over: one
// immutable buffer shared by every viewer's write.
using FrameBytes = decltype(zarvo_media::encode::EncodedFrame::data);

// Writes one frame to one viewer. A sample track gets the whole frame with
// the wall-clock time and VideoOut::wall_duration(nominal); an RTP track gets
// the frame cut by the codec's packetizer at rtp::RTP_PAYLOAD_MTU, one packet
// per payload, with consecutive sequence numbers and one timestamp. Failures
// are dropped: an RTP write stops at the first packet the track refuses; a
// frame the AV1 packetizer cannot read is not sent.
void write_video_frame(video_out::VideoOut& out, const FrameBytes& frame, std::chrono::nanoseconds nominal);

// The RTP time (at rtp::VIDEO_CLOCK_RATE) of `elapsed` since the track's
// origin, rounded to the nearest tick (ties away from zero), modulo 2^32; 0
// before the origin.
std::uint32_t rtp_timestamp(std::chrono::nanoseconds elapsed);

// Takes `ts` as the track's next timestamp if it comes after the last one
// (in RTP's wrapping order), else the last one plus one; stores and returns it.
std::uint32_t claim_timestamp(std::atomic<std::uint32_t>& last, std::uint32_t ts);

}  // namespace zarvo_rtc::engine::pipeline
