#pragma once
// HEVC RTP payloads (RFC 7798, reduced): single NAL unit packets and
// fragmentation units; no aggregation packets and no DONL fields.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zarvo_rtc::hevc_rtp {

// The maximum payload size the video writer uses.
inline constexpr std::size_t WRITER_MTU = 1200;
// A smaller maximum payload size counts as this.
inline constexpr std::size_t MIN_MTU = 16;
// Payload header type of a fragmentation unit.
inline constexpr std::uint8_t FU_TYPE = 49;

// One RTP payload. The bytes are immutable and shared: all payloads of one
// access unit live in one buffer that each of them keeps alive.
struct RtpPayload {
  std::shared_ptr<const std::uint8_t> data;
  std::size_t size = 0;
  // True on the payload that ends the access unit.
  bool marker = false;

  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

// Cuts one Annex-B access unit (NAL units after 00 00 01 or 00 00 00 01 start
// codes) into RTP payloads of at most max(mtu, MIN_MTU) bytes. A NAL unit that
// fits goes out whole; a larger one as fragmentation units. NAL units shorter
// than two bytes are skipped; the marker is set on the last payload of the
// last NAL unit only (so on none when that unit is skipped). Bytes before the
// first start code are ignored; input without a start code gives no payload.
std::vector<RtpPayload> packetize_hevc(std::span<const std::uint8_t> access_unit,
                                       std::size_t mtu);

}  // namespace zarvo_rtc::hevc_rtp
