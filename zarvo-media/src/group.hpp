#pragma once
// Grouping NAL units into access units: the state that carries from one NAL
// unit to the next. NAL units are given as offsets into a buffer that the
// caller keeps (and may move, shifting the offsets with `rebase`).
#include <cstdint>
#include <span>
#include <vector>

#include "zarvo_media/nal.hpp"

namespace zarvo_media::detail {

class Grouper {
 public:
  explicit Grouper(probe::VideoCodec codec) : codec_(codec) {}

  // One NAL unit at [off, off + len) of `base`; emitted units go to `out`.
  void add(const std::uint8_t* base, std::size_t off, std::size_t len, std::vector<nal::AccessUnit>& out);

  // Emits the open picture when the bytes that follow the NAL units added so
  // far (`next`, from the start code that ended the last one) already show
  // that the next NAL unit is not a further slice of it. Only the first few
  // bytes of `next` are looked at.
  void look_ahead(const std::uint8_t* base, std::span<const std::uint8_t> next, std::vector<nal::AccessUnit>& out);

  // The pending NAL units, each after 00 00 00 01.
  std::vector<std::uint8_t> pending_bytes(const std::uint8_t* base) const;
  // The lowest offset still referenced, or `none` when nothing is pending.
  std::size_t first_offset(std::size_t none) const { return pending_.empty() ? none : pending_.front().off; }
  // The caller dropped `n` bytes from the front of its buffer.
  void rebase(std::size_t n) {
    for (auto& r : pending_) r.off -= n;
  }

 private:
  struct Range {
    std::size_t off;
    std::size_t len;
  };
  void append(std::size_t off, std::size_t len) {
    pending_.push_back({off, len});
    pending_size_ += 4 + len;
  }
  void emit(const std::uint8_t* base, std::vector<nal::AccessUnit>& out);

  probe::VideoCodec codec_;
  std::vector<Range> pending_;
  std::size_t pending_size_ = 0;  // bytes of the pending units with their start codes
  bool picture_open_ = false;     // pending_ holds slices of a picture
  bool pending_key_ = false;      // one of those slices is a key slice
};

}  // namespace zarvo_media::detail
