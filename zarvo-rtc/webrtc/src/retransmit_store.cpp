#include "retransmit_store.hpp"

namespace zarvo_rtc::webrtc::detail {

void RetransmitStore::keep(std::uint16_t sequence, std::span<const std::uint8_t> packet) {
  Slot& slot = slots_[sequence % CAPACITY];
  slot.held = true;
  slot.sequence = sequence;
  slot.bytes.assign(packet.begin(), packet.end());
}

std::optional<std::span<const std::uint8_t>> RetransmitStore::find(std::uint16_t sequence) const {
  const Slot& slot = slots_[sequence % CAPACITY];
  if (!slot.held || slot.sequence != sequence) return std::nullopt;
  return std::span<const std::uint8_t>(slot.bytes);
}

void RetransmitStore::clear() {
  for (Slot& slot : slots_) {
    slot.held = false;
    slot.bytes = {};
  }
}

}  // namespace zarvo_rtc::webrtc::detail
