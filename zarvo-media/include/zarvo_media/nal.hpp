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
  // SEI waiting for their slice, or the slices of a picture that may still
  // get further slices), each after 00 00 00 01.
  std::vector<std::uint8_t> leftover;
};

// Splits `bytes` into NAL units and groups them into access units, one per
// picture: the NAL units that precede its first slice, the first slice and
// its further slices. A picture is emitted once the NAL unit after its last
// slice shows it is over: the next picture's first slice, a delimiter, or a
// parameter set, SEI or other unit that follows slices. Its keyframe flag is
// set when any of its slices is a key slice. Delimiters are dropped; bytes
// before the first start code are ignored.
//
// `next` is what follows `bytes` in the stream as far as it is known (the
// tail that take_complete_annex_b keeps, from the start code that ends the
// last NAL unit of `bytes`). When its first bytes already show that the next
// NAL unit is not a further slice, the last picture is emitted now instead
// of being left over. Empty `next`: nothing is known yet.
Assembled assemble_with_leftover(std::span<const std::uint8_t> bytes, probe::VideoCodec codec,
                                 std::span<const std::uint8_t> next = {});

}  // namespace zarvo_media::nal
