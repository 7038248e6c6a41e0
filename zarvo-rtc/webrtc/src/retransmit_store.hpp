#pragma once
// The media packets a viewer was sent lately, by sequence number, for the
// NACKs that ask for them again: a ring of CAPACITY slots, the newest packet
// in a slot pushing out the one CAPACITY numbers before it. A slot remembers
// its sequence number, so a NACK for a packet pushed out (or never sent)
// finds nothing rather than a packet of the same slot, across the wrap of
// the 16-bit numbers too. A packet is kept as what a retransmission needs of
// it (its timestamp, marker and payload), the payload shared with the frame
// it was cut from, not copied.
//
//   RetransmitStore store;
//   store.keep(sequence, {frame.buffer(), payload.bytes, timestamp, marker});  // as each packet leaves
//   if (const auto* kept = store.find(sequence)) ...                             // a NACK names it
//
// Not thread-safe (its owner locks).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zarvo_rtc::webrtc::detail {

class RetransmitStore {
 public:
  // At 10 Mbit/s about half a second of video, longer than a viewer on a sane
  // path waits before it gives a packet up.
  static constexpr std::size_t CAPACITY = 512;

  struct Packet {
    std::shared_ptr<const std::uint8_t[]> buffer;  // keeps `payload` alive
    std::span<const std::uint8_t> payload;
    std::uint32_t timestamp = 0;
    bool marker = false;
  };

  RetransmitStore() : slots_(CAPACITY) {}

  void keep(std::uint16_t sequence, Packet packet);
  // The packet kept under `sequence`; valid until the next keep() or clear().
  const Packet* find(std::uint16_t sequence) const;
  // Lets go of every packet (and the frames they hold).
  void clear();

 private:
  struct Slot {
    bool held = false;
    std::uint16_t sequence = 0;
    Packet packet;
  };
  std::vector<Slot> slots_;
};

}  // namespace zarvo_rtc::webrtc::detail
