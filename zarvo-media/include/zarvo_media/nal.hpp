#pragma once
// Cutting an Annex-B byte stream (H.264, HEVC) into access units.
#include <cstdint>
#include <span>
#include <vector>

#include "zarvo_media/probe.hpp"

namespace zarvo_media::nal {

// One unit handed on as an encoded frame: an access unit in Annex-B form
// with 00 00 00 01 before every NAL unit (H.264, HEVC), or the payload of one
// IVF frame (AV1), with its keyframe flag.
struct AccessUnit {
  std::vector<std::uint8_t> data;
  bool keyframe = false;

  friend bool operator==(const AccessUnit&, const AccessUnit&) = default;
};

struct Assembled {
  std::vector<AccessUnit> units;
  // NAL units that belong to no emitted access unit yet (parameter sets and
  // SEI waiting for their slice, or further slices of the last picture),
  // each after 00 00 00 01.
  std::vector<std::uint8_t> leftover;
};

// Splits `bytes` into NAL units and groups them into access units. An access
// unit is emitted as soon as the first slice of its picture is seen, with the
// NAL units that preceded it; further slices of a picture go out as a unit of
// their own when the next picture starts or a delimiter arrives. Delimiters
// are dropped. Bytes before the first start code are ignored.
Assembled assemble_with_leftover(std::span<const std::uint8_t> bytes, probe::VideoCodec codec);

}  // namespace zarvo_media::nal
