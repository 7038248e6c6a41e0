#pragma once
// RTCP as it arrives from a viewer: a compound packet cut into its packets
// (sender and receiver reports, receiver bitrate estimates, picture loss
// indications, full intra requests, NACKs; everything else kept by type only).
// And RTCP as we send it: sender reports and source descriptions written at
// the end of a compound packet.
#include <chrono>
#include <cstdint>
#include <optional>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zarvo_rtc_webrtc/error.hpp"

namespace zarvo_rtc::rtcp {

// One reception report block of a sender or receiver report.
struct ReceptionReport {
  std::uint32_t ssrc = 0;                // the source this block is about
  std::uint8_t fraction_lost = 0;        // share lost since the previous report, in 1/256
  std::int32_t cumulative_lost = 0;      // 24-bit signed count
  std::uint32_t highest_sequence = 0;    // extended highest sequence number received
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;  // middle 32 bits of the last SR's NTP time
  std::uint32_t delay_since_last_sender_report = 0;
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
  bool operator==(const ReceiverReport&) const = default;
};

// Receiver-estimated maximum bitrate (payload-specific feedback, application layer, "REMB").
struct ReceiverEstimatedMaximumBitrate {
  std::uint32_t sender_ssrc = 0;
  float bitrate = 0;  // bits per second: mantissa * 2^exponent
  std::vector<std::uint32_t> ssrcs;
  bool operator==(const ReceiverEstimatedMaximumBitrate&) const = default;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FullIntraRequest {
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t sequence = 0;
    bool operator==(const Entry&) const = default;
  };
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<Entry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// Generic NACK: each pair names one lost packet and a bitmask of the 16 after it.
struct TransportLayerNack {
  struct Pair {
    std::uint16_t packet_id = 0;
    std::uint16_t lost_packets = 0;
    bool operator==(const Pair&) const = default;
  };
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<Pair> pairs;
  bool operator==(const TransportLayerNack&) const = default;
};

// Any other packet (source description, goodbye, application, extended report,
// transport-wide feedback, other feedback formats): its type and count field.
struct OtherPacket {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;
  bool operator==(const OtherPacket&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, ReceiverEstimatedMaximumBitrate,
                            PictureLossIndication, FullIntraRequest, TransportLayerNack, OtherPacket>;

// Cuts one compound RTCP packet (or a single reduced-size packet) into its
// packets, in order. Any malformed packet fails the whole compound packet
// (Error::Malformed, saying what is wrong).
std::expected<std::vector<Packet>, Error> parse(std::span<const std::uint8_t> bytes);

// A source description chunk with its CNAME item, the one item we send.
struct SourceDescription {
  std::uint32_t ssrc = 0;
  std::string cname;  // at most 255 bytes are written
  bool operator==(const SourceDescription&) const = default;
};

// Append one packet to the compound packet in `out` (which holds whole
// packets only): version 2, no padding, its length field set. A sender
// report carries its reception reports (at most 31 are written); a source
// description is one chunk, its item list ended and padded to a whole word.
void append(std::vector<std::uint8_t>& out, const SenderReport& report);
void append(std::vector<std::uint8_t>& out, const SourceDescription& description);

// A wall-clock time as RTCP carries it: NTP's 64-bit fixed point, seconds
// since 1900 and their fraction.
std::uint64_t ntp_time(std::chrono::system_clock::time_point wall);

// The round trip a reception report tells when it arrives at `ntp_now` (our
// clock, as ntp_time gives it): the time since the sender report it answers
// was sent, less the time the viewer held that report. Nothing when the
// block answers no sender report (its last-report field is 0) or the figure
// is not a plausible one (negative: a report that is not about our reports
// or a clock that jumped).
std::optional<std::chrono::nanoseconds> round_trip(const ReceptionReport& report, std::uint64_t ntp_now);

// The media sources a packet is about: the sources of its reception reports,
// the media source of a PLI or NACK, the entries of a FIR, the sources a REMB
// lists. Empty for sender-independent packets (OtherPacket).
std::vector<std::uint32_t> media_sources(const Packet& packet);

}  // namespace zarvo_rtc::rtcp
