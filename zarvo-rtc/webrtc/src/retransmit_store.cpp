/*
 * Keeps and looks up packets in the slot of their sequence modulo CAPACITY. find checks the stored
 * number, so 5 and 517, which share slot 5, are never mistaken for each other.
 */
#include "retransmit_store.hpp"

#include <utility>

namespace zarvo_rtc::webrtc::detail {

void RetransmitStore::keep(std::uint16_t sequence, Packet packet) {
  Slot& slot = slots_[sequence % CAPACITY];
  slot.held = true;
  slot.sequence = sequence;
  slot.packet = std::move(packet);
}

const RetransmitStore::Packet* RetransmitStore::find(std::uint16_t sequence) const {
  const Slot& slot = slots_[sequence % CAPACITY];
  if (!slot.held || slot.sequence != sequence) return nullptr;
  return &slot.packet;
}

void RetransmitStore::clear() {
  for (Slot& slot : slots_) slot = {};
}

}  // namespace zarvo_rtc::webrtc::detail
