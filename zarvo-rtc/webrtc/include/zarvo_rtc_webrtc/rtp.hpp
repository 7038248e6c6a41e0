#pragma once
// RTP as we write it: the fixed packet header, the payload list that our
// packetizers hand to the writer, and the one payload size limit that the
// packetizers and the stack's payloaders keep to.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zarvo_rtc::rtp {

// The largest RTP payload the video writer asks of our packetizers; the
// stack's payloaders get it as their packet size limit.
inline constexpr std::size_t RTP_PAYLOAD_MTU = 1200;
// A smaller limit given to a packetizer counts as this.
inline constexpr std::size_t MIN_PAYLOAD_MTU = 16;
// The fixed header; CSRCs and a header extension come after it.
inline constexpr std::size_t HEADER_SIZE = 12;
inline constexpr std::uint8_t VERSION = 2;
// The RTP clock of every video codec: 90 kHz.
inline constexpr std::uint32_t VIDEO_CLOCK_RATE = 90000;

// The fields of the fixed header (the version is always 2).
struct Header {
  bool padding = false;
  bool extension = false;
  std::uint8_t csrc_count = 0;  // 0-15
  bool marker = false;
  std::uint8_t payload_type = 0;  // 0-127
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

// The fixed header of a packet: none when it is shorter than HEADER_SIZE or
// its version is not 2. CSRCs and extension are not checked.
std::optional<Header> read_header(std::span<const std::uint8_t> packet);

// Writes the fixed header, version 2, into the first HEADER_SIZE bytes of
// `out`; csrc_count and payload_type are cut to their 4 and 7 bits.
void write_header(const Header& header, std::span<std::uint8_t, HEADER_SIZE> out);

// Makes `packet` the header followed by the payload (its capacity is reused).
void write_packet(const Header& header, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& packet);

// The header extension block that carries the transport-wide sequence
// number: one-byte-header profile 0xBEDE, one word holding the element
// (`id`, two bytes) and a byte of padding. It follows the fixed header.
inline constexpr std::size_t TRANSPORT_CC_BLOCK_SIZE = 8;
void write_transport_cc_block(std::uint8_t id, std::uint16_t sequence,
                              std::span<std::uint8_t, TRANSPORT_CC_BLOCK_SIZE> out);

// One RTP payload: its bytes and whether it ends the frame (the marker bit).
struct Payload {
  std::span<const std::uint8_t> bytes;
  bool marker = false;
};

// The payloads of one frame, in order. Their bytes are immutable and live in
// one shared buffer; the list, any copy of it, or a copy of buffer() keeps
// them alive.
class Payloads {
 public:
  Payloads() = default;
  // Payloads whose bytes all lie in `buffer`.
  Payloads(std::shared_ptr<const std::uint8_t[]> buffer, std::vector<Payload> payloads)
      : buffer_(std::move(buffer)), payloads_(std::move(payloads)) {}

  std::size_t size() const { return payloads_.size(); }
  bool empty() const { return payloads_.empty(); }
  const Payload& operator[](std::size_t i) const { return payloads_[i]; }
  std::vector<Payload>::const_iterator begin() const { return payloads_.begin(); }
  std::vector<Payload>::const_iterator end() const { return payloads_.end(); }

  const std::shared_ptr<const std::uint8_t[]>& buffer() const { return buffer_; }

 private:
  std::shared_ptr<const std::uint8_t[]> buffer_;
  std::vector<Payload> payloads_;
};

}  // namespace zarvo_rtc::rtp
