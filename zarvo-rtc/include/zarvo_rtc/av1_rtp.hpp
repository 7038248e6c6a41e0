#pragma once
// AV1 RTP payloads (the AV1 RTP payload format): one aggregation header per
// packet, then OBU elements without their size fields; temporal delimiters,
// tile lists and padding are left out; an OBU that does not fit is cut into
// fragments carried across packets.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zarvo_rtc_webrtc/error.hpp"
#include "zarvo_rtc_webrtc/rtp.hpp"

namespace zarvo_rtc::av1_rtp {

// Aggregation header bits.
inline constexpr std::uint8_t Z_CONTINUATION = 0x80;  // the first element continues an OBU of the packet before
inline constexpr std::uint8_t Y_CONTINUED = 0x40;     // the last element continues in the next packet
inline constexpr std::uint8_t W_SHIFT = 4;            // element count (1-3) when the last has no length; 0: all have one
inline constexpr std::uint8_t N_NEW_SEQUENCE = 0x08;  // the first packet of a temporal unit with a sequence header

// OBU types.
inline constexpr std::uint8_t OBU_SEQUENCE_HEADER = 1;
inline constexpr std::uint8_t OBU_TEMPORAL_DELIMITER = 2;
inline constexpr std::uint8_t OBU_FRAME = 6;
inline constexpr std::uint8_t OBU_TILE_LIST = 8;
inline constexpr std::uint8_t OBU_PADDING = 15;

// Cuts one temporal unit (the OBUs of one IVF frame, low-overhead form: each
// OBU with its size field, except that the last may go without) into RTP
// payloads of at most max(mtu, rtp::MIN_PAYLOAD_MTU) bytes, the marker on the
// last. A unit with nothing to send (only a temporal delimiter, say) gives no
// payload. Fails (Error::Malformed), sending nothing, when an OBU is
// malformed: forbidden bit set, size field or OBU running past the end, size
// field longer than 8 bytes.
std::expected<rtp::Payloads, Error> packetize_av1(std::span<const std::uint8_t> temporal_unit, std::size_t mtu);

}  // namespace zarvo_rtc::av1_rtp
