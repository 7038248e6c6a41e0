#pragma once
// What a media pipeline hands to the engine: encoded frames on a bounded
// channel.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "zarvo_core/channel.hpp"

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

// The receiving end of a pipeline's frames. Dropping it makes the reader's
// next send fail, which ends the reader and closes the child's output. Once
// the output has ended and every frame sent before was taken, it reports
// closed.
using FrameReceiver = zarvo_core::channel::BoundedReceiver<EncodedFrame>;
// The reader's end of the frame channel; dropping it ends the channel.
using FrameSender = zarvo_core::channel::BoundedSender<EncodedFrame>;

}  // namespace zarvo_media::encode
