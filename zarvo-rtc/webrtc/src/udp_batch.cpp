#include "udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "zarvo_core/log.hpp"

namespace zarvo_rtc::webrtc::detail {
namespace {

constexpr std::string_view LOG_TARGET = "zarvo_rtc::direct";

// Whether the kernel cuts our batches into datagrams (UDP segmentation
// offload); off for good after the first batch a device refuses.
std::atomic<bool> segmentation_works{true};

// Packets of one size in a row (the last may be shorter) that the kernel can
// take as one buffer and cut: at most 64 and 64 KiB of them.
constexpr std::size_t MAX_SEGMENTS = 64;
constexpr std::size_t MAX_SEGMENTED_BYTES = 65000;

}  // namespace

std::size_t send_datagrams(int fd, const sockaddr_storage& to, std::span<const std::span<const std::uint8_t>> packets) {
  const socklen_t to_size = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  struct Control {
    alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  thread_local std::vector<iovec> vectors;
  thread_local std::vector<mmsghdr> messages;
  thread_local std::vector<std::size_t> counts;  // packets per message
  thread_local std::vector<Control> controls;
  vectors.resize(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    vectors[i] = {const_cast<std::uint8_t*>(packets[i].data()), packets[i].size()};
  }
  const bool segment = segmentation_works.load(std::memory_order_relaxed);
  messages.clear();
  counts.clear();
  controls.resize(packets.size());
  for (std::size_t i = 0; i < packets.size();) {
    const std::size_t size = packets[i].size();
    std::size_t n = 1;
    std::size_t bytes = size;
    if (segment) {
      while (i + n < packets.size() && n < MAX_SEGMENTS && bytes + packets[i + n].size() <= MAX_SEGMENTED_BYTES &&
             packets[i + n].size() <= size) {
        bytes += packets[i + n].size();
        ++n;
        if (packets[i + n - 1].size() < size) break;  // a shorter one ends the run
      }
    }
    mmsghdr m{};
    m.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
    m.msg_hdr.msg_namelen = to_size;
    m.msg_hdr.msg_iov = &vectors[i];
    m.msg_hdr.msg_iovlen = n;
    if (n > 1) {
      Control& control = controls[messages.size()];
      m.msg_hdr.msg_control = control.bytes;
      m.msg_hdr.msg_controllen = sizeof control.bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto gso_size = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &gso_size, sizeof gso_size);
    }
    messages.push_back(m);
    counts.push_back(n);
    i += n;
  }
  std::size_t done = 0;
  std::size_t sent = 0;
  while (done < messages.size()) {
    const int n = ::sendmmsg(fd, messages.data() + done, static_cast<unsigned>(messages.size() - done), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && segment && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT) && counts[done] > 1) {
      // The device cannot cut our batches: send datagram by datagram from here on.
      segmentation_works = false;
      zarvo_core::log::get(LOG_TARGET)->debug("UDP segmentation refused ({}); sending datagrams one by one",
                                              std::strerror(errno));
      return sent + send_datagrams(fd, to, packets.subspan(sent));
    }
    if (n <= 0) break;
    for (int k = 0; k < n; ++k) sent += counts[done + static_cast<std::size_t>(k)];
    done += static_cast<std::size_t>(n);
  }
  return sent;
}

}  // namespace zarvo_rtc::webrtc::detail
