/*
 * Reads and writes the fixed RTP header and builds packets from a header plus a payload. It also
 * writes one header extension block that carries a transport-wide sequence number. read_header
 * unpacks the flag bits of the first two bytes and the big-endian sequence, timestamp and SSRC.
 * write_header packs the same fields back in the same layout.
 */
#include "zarvo_rtc_webrtc/rtp.hpp"

#include "big_endian.hpp"

namespace zarvo_rtc::rtp {
namespace {

using big_endian::be16;
using big_endian::be32;
using big_endian::put16;
using big_endian::put32;

}  // namespace

std::optional<Header> read_header(std::span<const std::uint8_t> packet) {
  // Too short, or the top two bits of byte 0 are not VERSION: no header.
  if (packet.size() < HEADER_SIZE || (packet[0] >> 6) != VERSION) return std::nullopt;
  Header h;
  h.padding = (packet[0] & 0x20) != 0;
  h.extension = (packet[0] & 0x10) != 0;
  // Only the count is read; the CSRC list and any extension stay in the packet, unparsed.
  h.csrc_count = packet[0] & 0x0F;
  h.marker = (packet[1] & 0x80) != 0;
  h.payload_type = packet[1] & 0x7F;
  h.sequence = be16(packet.data() + 2);
  h.timestamp = be32(packet.data() + 4);
  h.ssrc = be32(packet.data() + 8);
  return h;
}

void write_header(const Header& h, std::span<std::uint8_t, HEADER_SIZE> out) {
  out[0] = static_cast<std::uint8_t>(VERSION << 6 | (h.padding ? 0x20 : 0) | (h.extension ? 0x10 : 0) |
                                     (h.csrc_count & 0x0F));
  out[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F));
  put16(out.data() + 2, h.sequence);
  put32(out.data() + 4, h.timestamp);
  put32(out.data() + 8, h.ssrc);
}

void write_packet(const Header& header, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& packet) {
  // Resizing to the header size first discards whatever the vector held before.
  packet.resize(HEADER_SIZE);
  write_header(header, std::span<std::uint8_t, HEADER_SIZE>(packet.data(), HEADER_SIZE));
  packet.insert(packet.end(), payload.begin(), payload.end());
}

void write_transport_cc_block(std::uint8_t id, std::uint16_t sequence,
                              std::span<std::uint8_t, TRANSPORT_CC_BLOCK_SIZE> out) {
  // 0xBEDE marks the one-byte-header extension form, and the next two bytes give its length in
  // 32-bit words: one.
  out[0] = 0xBE;
  out[1] = 0xDE;
  out[2] = 0;
  out[3] = 1;
  // ID in the high nibble, length minus one in the low nibble; for example, id 3 gives 0x31.
  out[4] = static_cast<std::uint8_t>((id & 0x0F) << 4 | 1);  // two bytes of data
  put16(out.data() + 5, sequence);
  out[7] = 0;
}

}  // namespace zarvo_rtc::rtp
