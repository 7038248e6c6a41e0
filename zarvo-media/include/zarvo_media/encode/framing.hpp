#pragma once
// Cutting the video encoder's output (Annex-B, IVF) into units.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zarvo_media/nal.hpp"
#include "zarvo_media/probe.hpp"

namespace zarvo_media::encode {

// Takes the completed head of an Annex-B accumulation buffer: everything
// before its last start code that has a byte after it, when that start code
// is not at position 0. The buffer keeps the tail from that start code on.
// None (buffer unchanged) when there is no such start code.
std::optional<std::vector<std::uint8_t>> take_complete_annex_b(std::vector<std::uint8_t>& buf);

// Takes every complete IVF frame from the front of `buf`, skipping the
// 32-byte file header first when `header_skipped` is false (and setting it).
// Each frame carries its payload and whether it starts a decodable picture.
std::vector<nal::AccessUnit> take_ivf_frames(std::vector<std::uint8_t>& buf, bool& header_skipped);

// Whether the OBUs of one AV1 temporal unit begin a decodable picture: a
// sequence header, a key or switch frame header, or no frame header at all.
bool av1_keyframe(std::span<const std::uint8_t> obus);

// The reader's state for one Annex-B stream: feed what ffmpeg wrote, in
// pieces of any size, and get the access units completed so far, exactly as
// these steps after every read would give them: take_complete_annex_b, its
// head (if any) appended to the pending bytes, assemble_with_leftover on the
// pending bytes with the rest of the accumulation buffer as look-ahead, and
// its leftover kept as the new pending bytes. A picture thus leaves the
// reader as soon as the first bytes of the NAL unit after it are read, when
// they show that it is not a further slice. Access units with no data are
// not returned.
class AnnexBReader {
 public:
  explicit AnnexBReader(probe::VideoCodec codec);
  ~AnnexBReader();
  AnnexBReader(AnnexBReader&&) noexcept;
  AnnexBReader& operator=(AnnexBReader&&) noexcept;

  std::vector<nal::AccessUnit> feed(std::span<const std::uint8_t> bytes);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The reader's state for one IVF stream.
class IvfReader {
 public:
  std::vector<nal::AccessUnit> feed(std::span<const std::uint8_t> bytes);

 private:
  std::vector<std::uint8_t> acc_;
  bool header_skipped_ = false;
};

}  // namespace zarvo_media::encode
