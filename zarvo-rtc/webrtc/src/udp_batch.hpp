#pragma once
// Many packets handed to the kernel at once on a plain UDP socket: one
// sendmmsg, each run of equal-sized packets as one message the kernel cuts
// into datagrams (UDP segmentation offload) while the device takes that,
// datagram by datagram for good after the first batch a device refuses.
// Never waits: a full socket takes fewer packets than it is given. The
// direct way sends on the socket of the ICE agent's selected pair with it;
// the fan-out benchmark's floor sends on sockets of its own with it.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarvo_rtc::webrtc::detail {

// Sends `packets` in order on the UDP socket `fd` to `to`; how many the
// kernel took, a prefix of `packets`. Thread-safe.
std::size_t send_datagrams(int fd, const sockaddr_storage& to, std::span<const std::span<const std::uint8_t>> packets);

}  // namespace zarvo_rtc::webrtc::detail
