#pragma once
// The packets a viewer was sent lately, by sequence number, for the NACKs
// that ask for them again: a ring of CAPACITY slots, the newest packet in a
// slot pushing out the one CAPACITY numbers before it. A slot remembers its
// sequence number, so a NACK for a packet pushed out (or never sent) finds
// nothing rather than a packet of the same slot, across the wrap of the
// 16-bit numbers too.
//
//   RetransmitStore store;
//   store.keep(sequence, packet);             // as each packet leaves
//   if (auto bytes = store.find(sequence))    // a NACK names it
//
// Not thread-safe (its owner locks).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarvo_rtc::webrtc::detail {

class RetransmitStore {
 public:
  // At 10 Mbit/s about half a second of video, longer than a viewer on a sane
  // path waits before it gives a packet up.
  static constexpr std::size_t CAPACITY = 512;

  RetransmitStore() : slots_(CAPACITY) {}

  void keep(std::uint16_t sequence, std::span<const std::uint8_t> packet);
  // The packet kept under `sequence`; valid until the next keep() or clear().
  std::optional<std::span<const std::uint8_t>> find(std::uint16_t sequence) const;
  void clear();

 private:
  struct Slot {
    bool held = false;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Slot> slots_;
};

}  // namespace zarvo_rtc::webrtc::detail
