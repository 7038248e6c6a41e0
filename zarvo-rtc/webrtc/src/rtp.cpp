#include "zarvo_rtc/rtp.hpp"

namespace zarvo_rtc::rtp {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::optional<Header> read_header(std::span<const std::uint8_t> packet) {
  if (packet.size() < HEADER_SIZE || (packet[0] >> 6) != VERSION) return std::nullopt;
  Header h;
  h.padding = (packet[0] & 0x20) != 0;
  h.extension = (packet[0] & 0x10) != 0;
  h.csrc_count = packet[0] & 0x0F;
  h.marker = (packet[1] & 0x80) != 0;
  h.payload_type = packet[1] & 0x7F;
  h.sequence = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
  h.timestamp = be32(packet.data() + 4);
  h.ssrc = be32(packet.data() + 8);
  return h;
}

void write_header(const Header& h, std::span<std::uint8_t, HEADER_SIZE> out) {
  out[0] = static_cast<std::uint8_t>(VERSION << 6 | (h.padding ? 0x20 : 0) | (h.extension ? 0x10 : 0) |
                                     (h.csrc_count & 0x0F));
  out[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F));
  out[2] = static_cast<std::uint8_t>(h.sequence >> 8);
  out[3] = static_cast<std::uint8_t>(h.sequence);
  put32(out.data() + 4, h.timestamp);
  put32(out.data() + 8, h.ssrc);
}

void write_packet(const Header& header, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& packet) {
  packet.resize(HEADER_SIZE);
  write_header(header, std::span<std::uint8_t, HEADER_SIZE>(packet.data(), HEADER_SIZE));
  packet.insert(packet.end(), payload.begin(), payload.end());
}

}  // namespace zarvo_rtc::rtp
