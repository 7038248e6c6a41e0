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

// One RTP payload: its bytes and whether it ends the access unit.
struct RtpPayload {
  std::span<const std::uint8_t> bytes;
  bool marker = false;
};

// The payloads of one access unit, in order. Their bytes are immutable and
// live in one shared buffer; the list, any copy of it, or a copy of buffer()
// keeps them alive.
class RtpPayloads {
 public:
  RtpPayloads() = default;
  // Payloads whose bytes all lie in `buffer`.
  RtpPayloads(std::shared_ptr<const std::uint8_t[]> buffer, std::vector<RtpPayload> payloads)
      : buffer_(std::move(buffer)), payloads_(std::move(payloads)) {}

  std::size_t size() const { return payloads_.size(); }
  bool empty() const { return payloads_.empty(); }
  const RtpPayload& operator[](std::size_t i) const { return payloads_[i]; }
  std::vector<RtpPayload>::const_iterator begin() const { return payloads_.begin(); }
  std::vector<RtpPayload>::const_iterator end() const { return payloads_.end(); }

  const std::shared_ptr<const std::uint8_t[]>& buffer() const { return buffer_; }

 private:
  friend RtpPayloads packetize_hevc(std::span<const std::uint8_t>, std::size_t);
  std::shared_ptr<const std::uint8_t[]> buffer_;
  std::vector<RtpPayload> payloads_;
};

// Cuts one Annex-B access unit (NAL units after 00 00 01 or 00 00 00 01 start
// codes) into RTP payloads of at most max(mtu, MIN_MTU) bytes. A NAL unit that
// fits goes out whole; a larger one as fragmentation units. NAL units shorter
// than two bytes are skipped; the marker is set on the last payload of the
// last NAL unit only (so on none when that unit is skipped). Bytes before the
// first start code are ignored; input without a start code gives no payload.
RtpPayloads packetize_hevc(std::span<const std::uint8_t> access_unit, std::size_t mtu);

}  // namespace zarvo_rtc::hevc_rtp
