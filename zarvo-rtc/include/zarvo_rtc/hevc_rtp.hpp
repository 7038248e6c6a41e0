#pragma once
// HEVC RTP payloads (RFC 7798, reduced): single NAL unit packets and
// fragmentation units; no aggregation packets and no DONL fields.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zarvo_rtc_webrtc/rtp.hpp"

namespace zarvo_rtc::hevc_rtp {

// Payload header type of a fragmentation unit.
inline constexpr std::uint8_t FU_TYPE = 49;

// Cuts one Annex-B access unit (NAL units after 00 00 01 or 00 00 00 01 start
// codes) into RTP payloads of at most max(mtu, rtp::MIN_PAYLOAD_MTU) bytes. A
// NAL unit that fits goes out whole; a larger one as fragmentation units. NAL
// units shorter than two bytes are skipped; the marker is set on the last
// payload of the last NAL unit only (so on none when that unit is skipped).
// Bytes before the first start code are ignored; input without a start code
// gives no payload.
rtp::Payloads packetize_hevc(std::span<const std::uint8_t> access_unit, std::size_t mtu);

}  // namespace zarvo_rtc::hevc_rtp
