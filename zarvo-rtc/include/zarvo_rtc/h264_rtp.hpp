#pragma once
// H.264 RTP payloads in packetization mode 1 (RFC 6184, reduced): single NAL
// unit packets and FU-A fragments; no aggregation packets.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zarvo_rtc_webrtc/rtp.hpp"

namespace zarvo_rtc::h264_rtp {

// NAL unit type of an FU-A fragment.
inline constexpr std::uint8_t FU_A_TYPE = 28;

// Cuts one Annex-B access unit (NAL units after 00 00 01 or 00 00 00 01 start
// codes) into RTP payloads of at most max(mtu, rtp::MIN_PAYLOAD_MTU) bytes. A
// NAL unit that fits goes out whole; a larger one as FU-A fragments. Every
// NAL unit is sent, parameter sets and delimiters included; the marker is set
// on the last payload of the last NAL unit only. Bytes before the first start
// code are ignored; input without a start code gives no payload.
rtp::Payloads packetize_h264(std::span<const std::uint8_t> access_unit, std::size_t mtu);

}  // namespace zarvo_rtc::h264_rtp
