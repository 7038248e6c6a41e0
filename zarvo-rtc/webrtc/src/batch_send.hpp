#pragma once
// Many packets handed to an ICE agent's stream at once. On a plain UDP pair
// the packets go straight to the kernel on the socket of the agent's selected
// pair (send_datagrams: one sendmmsg, with UDP segmentation offload while the
// device takes it); a relayed or TCP pair, or one not selected yet, goes
// through the agent's own batched send. Never waits: a full socket takes
// fewer packets than it is given.
#include <cstddef>
#include <cstdint>
#include <span>

#include <glib-object.h>

namespace zarvo_rtc::webrtc::detail {

// Sends `packets` in order on the agent's (a NiceAgent) component; how many
// were taken, a prefix of `packets`. Thread-safe.
std::size_t send_batch(GObject* agent, unsigned stream_id, unsigned component_id,
                       std::span<const std::span<const std::uint8_t>> packets);

}  // namespace zarvo_rtc::webrtc::detail
