/*
 * Reads and writes RTCP compound packets. parse walks the buffer one header at a time, checking
 * version, length and padding, and hands each body to parse_one. parse_one turns sender and
 * receiver reports, NACKs, PLIs, FIRs and REMBs into Packet alternatives, and anything else into
 * OtherPacket. The append functions write sender reports and single-CNAME source descriptions onto
 * the end of a byte vector through start_packet. ntp_time and round_trip convert between the
 * system clock and the 64-bit NTP time of sender reports, and media_sources lists the SSRCs a
 * parsed packet concerns.
 */
#include "zarvo_rtc_webrtc/rtcp.hpp"

#include "big_endian.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zarvo_rtc::rtcp {
namespace {

using big_endian::be16;
using big_endian::be32;
using big_endian::put16;
using big_endian::put32;

// Packet types, as found in the second header byte.
constexpr std::uint8_t SENDER_REPORT = 200;
constexpr std::uint8_t RECEIVER_REPORT = 201;
constexpr std::uint8_t SOURCE_DESCRIPTION = 202;
constexpr std::uint8_t TRANSPORT_FEEDBACK = 205;
constexpr std::uint8_t PAYLOAD_FEEDBACK = 206;

constexpr std::size_t HEADER_SIZE = 4;
constexpr std::size_t REPORT_BLOCK_SIZE = 24;
constexpr std::size_t SENDER_INFO_SIZE = 24;  // SSRC, NTP time, RTP time, packet and octet counts
// Version 2 in the top two bits, with the padding bit clear; start_packet ORs the count into the
// low five bits.
constexpr std::uint8_t VERSION_2 = 0x80;
constexpr std::uint8_t CNAME_ITEM = 1;
constexpr std::size_t MAX_REPORT_BLOCKS = 31;  // what the five-bit count holds
constexpr std::size_t MAX_ITEM_SIZE = 255;     // what an item's length byte holds

// Room for a packet of `size` bytes (a whole number of words) at the end of
// `out`, its header written: the count, the type and the length in words less one.
std::uint8_t* start_packet(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t type, std::size_t size) {
  const std::size_t at = out.size();
  // The new bytes are zero-filled, so reserved fields and the zero bytes that end a CNAME need no
  // writing.
  out.resize(at + size, 0);
  std::uint8_t* p = out.data() + at;
  // The count must fit five bits; the sender report caps it at MAX_REPORT_BLOCKS and the source
  // description passes 1.
  p[0] = VERSION_2 | count;
  p[1] = type;
  // A 52-byte sender report with one block (header, sender info, one block) writes 52 / 4 - 1 =
  // 12.
  put16(p + 2, static_cast<std::uint16_t>(size / 4 - 1));
  return p;
}

using Parsed = std::expected<Packet, Error>;

std::unexpected<Error> malformed(std::string text) { return std::unexpected(Error{Error::Malformed{std::move(text)}}); }

std::expected<std::vector<ReceptionReport>, Error> report_blocks(std::span<const std::uint8_t> body,
                                                                      std::size_t count,
                                                                      std::string_view what) {
  // Only too few bytes is an error; any bytes after the last block are left unread.
  if (body.size() < count * REPORT_BLOCK_SIZE) {
    return malformed(fmt::format("{} is too short for its {} report blocks", what, count));
  }
  std::vector<ReceptionReport> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* b = body.data() + i * REPORT_BLOCK_SIZE;
    ReceptionReport r;
    r.ssrc = be32(b);
    r.fraction_lost = b[4];
    // 24-bit two's complement.
    const std::uint32_t lost = std::uint32_t{b[5]} << 16 | std::uint32_t{b[6]} << 8 | b[7];
    // With bit 23 set the value is negative: 0xFFFFFE widens to 0xFFFFFFFE and reads as -2.
    r.cumulative_lost = static_cast<std::int32_t>(lost & 0x800000 ? lost | 0xFF000000u : lost);
    r.highest_sequence = be32(b + 8);
    r.jitter = be32(b + 12);
    r.last_sender_report = be32(b + 16);
    r.delay_since_last_sender_report = be32(b + 20);
    out.push_back(r);
  }
  return out;
}

// body: the packet after its four-byte header, without padding.
Parsed parse_one(std::uint8_t type, std::uint8_t count, std::span<const std::uint8_t> body) {
  switch (type) {
    case SENDER_REPORT: {
      // The 24 bytes of sender info come first, and the report blocks start right after them.
      if (body.size() < 24) {
        return malformed(fmt::format("sender report of {} bytes is too short", body.size()));
      }
      SenderReport sr;
      sr.ssrc = be32(body.data());
      // The two words join into the 64-bit NTP time, seconds in the high half and the fraction in
      // the low half.
      sr.ntp_time = std::uint64_t{be32(body.data() + 4)} << 32 | be32(body.data() + 8);
      sr.rtp_time = be32(body.data() + 12);
      sr.packet_count = be32(body.data() + 16);
      sr.octet_count = be32(body.data() + 20);
      auto blocks = report_blocks(body.subspan(24), count, "sender report");
      if (!blocks) return std::unexpected(blocks.error());
      sr.reports = std::move(*blocks);
      return sr;
    }
    case RECEIVER_REPORT: {
      if (body.size() < 4) {
        return malformed(fmt::format("receiver report of {} bytes is too short", body.size()));
      }
      ReceiverReport rr;
      rr.ssrc = be32(body.data());
      auto blocks = report_blocks(body.subspan(4), count, "receiver report");
      if (!blocks) return std::unexpected(blocks.error());
      rr.reports = std::move(*blocks);
      return rr;
    }
    case TRANSPORT_FEEDBACK:
    case PAYLOAD_FEEDBACK: {
      if (body.size() < 8) {
        return malformed(fmt::format("feedback packet of {} bytes is too short", body.size()));
      }
      const std::uint32_t sender = be32(body.data());
      const std::uint32_t media = be32(body.data() + 4);
      const auto fci = body.subspan(8);
      // In feedback packets the five-bit count field carries the feedback message format instead
      // of a count.
      const std::uint8_t format = count;
      // Transport feedback format 1 is the generic NACK: each four-byte entry is a packet id and a
      // bitmask of the 16 packets after it, kept here as a pair.
      if (type == TRANSPORT_FEEDBACK && format == 1) {
        if (fci.size() % 4 != 0) {
          return malformed(fmt::format("NACK entries of {} bytes are not whole", fci.size()));
        }
        TransportLayerNack nack{sender, media, {}};
        for (std::size_t i = 0; i < fci.size(); i += 4) {
          nack.pairs.push_back({be16(fci.data() + i), be16(fci.data() + i + 2)});
        }
        return nack;
      }
      // A picture loss indication has no entries, so any bytes after the two SSRCs are ignored.
      if (type == PAYLOAD_FEEDBACK && format == 1) return PictureLossIndication{sender, media};
      // Each eight-byte FIR entry is an SSRC and a command sequence number byte; the three bytes
      // after that byte are skipped.
      if (type == PAYLOAD_FEEDBACK && format == 4) {
        if (fci.size() % 8 != 0) {
          return malformed(fmt::format("FIR entries of {} bytes are not whole", fci.size()));
        }
        FullIntraRequest fir{sender, media, {}};
        for (std::size_t i = 0; i < fci.size(); i += 8) {
          fir.entries.push_back({be32(fci.data() + i), fci[i + 4]});
        }
        return fir;
      }
      // Format 15 counts as REMB only when its first four bytes spell the identifier; other
      // format-15 payloads fall through to OtherPacket.
      if (type == PAYLOAD_FEEDBACK && format == 15 && fci.size() >= 4 && fci[0] == 'R' && fci[1] == 'E' &&
          fci[2] == 'M' && fci[3] == 'B') {
        if (fci.size() < 8) {
          return malformed(fmt::format("REMB of {} bytes is too short", body.size()));
        }
        // Byte 4 counts the SSRCs listed after the eight-byte head.
        const std::size_t n = fci[4];
        if (fci.size() < 8 + 4 * n) {
          return malformed(fmt::format("REMB of {} bytes is too short for its {} sources", body.size(), n));
        }
        const unsigned exponent = fci[5] >> 2;
        // A six-bit exponent and an 18-bit mantissa, with bitrate = mantissa × 2^exponent:
        // mantissa 1000 with exponent 10 gives 1,024,000 bit/s.
        const std::uint32_t mantissa = (std::uint32_t{fci[5]} & 0x03) << 16 | std::uint32_t{fci[6]} << 8 | fci[7];
        ReceiverEstimatedMaximumBitrate remb;
        remb.sender_ssrc = sender;
        remb.bitrate = std::ldexp(static_cast<float>(mantissa), static_cast<int>(exponent));
        for (std::size_t i = 0; i < n; ++i) remb.ssrcs.push_back(be32(fci.data() + 8 + 4 * i));
        return remb;
      }
      // Feedback formats not handled above keep only their type and format.
      return OtherPacket{type, count};
    }
    default:
      // Source descriptions and every other type become OtherPacket, keeping only type and count.
      return OtherPacket{type, count};
  }
}

}  // namespace

std::expected<std::vector<Packet>, Error> parse(std::span<const std::uint8_t> bytes) {
  // An empty buffer is an error rather than an empty list.
  if (bytes.empty()) return malformed("empty rtcp packet");
  std::vector<Packet> out;
  std::size_t at = 0;
  // Each pass reads one packet of the compound. `at` advances by a whole number of words, at least
  // four, so the loop always ends.
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    if (left < HEADER_SIZE) {
      return malformed(fmt::format("{} trailing bytes are too short for an rtcp header", left));
    }
    const std::uint8_t* h = bytes.data() + at;
    const unsigned version = h[0] >> 6;
    if (version != 2) return malformed(fmt::format("rtcp version {} is not 2", version));
    const bool padding = (h[0] & 0x20) != 0;
    const std::uint8_t count = h[0] & 0x1F;
    const std::uint8_t type = h[1];
    // The length field counts words less one: a field of 6 means a 28-byte packet, header
    // included.
    const std::size_t length = (std::size_t{be16(h + 2)} + 1) * 4;
    if (length > left) {
      return malformed(fmt::format("rtcp packet of {} bytes is longer than the {} bytes left", length, left));
    }
    std::size_t body_length = length - HEADER_SIZE;
    if (padding) {
      // With padding set, the packet's last byte says how many bytes to drop. A 12-byte packet
      // ending in 3 leaves a 5-byte body; a count of 0 or more than the body is malformed.
      const std::uint8_t pad = h[length - 1];
      if (pad == 0 || pad > body_length) {
        return malformed(fmt::format("rtcp padding of {} bytes does not fit a {}-byte packet", pad, length));
      }
      body_length -= pad;
    }
    auto packet = parse_one(type, count, bytes.subspan(at + HEADER_SIZE, body_length));
    // One malformed packet fails the whole compound, and the packets parsed before it are dropped
    // with it.
    if (!packet) return std::unexpected(packet.error());
    out.push_back(std::move(*packet));
    at += length;
  }
  return out;
}

void append(std::vector<std::uint8_t>& out, const SenderReport& report) {
  // At most 31 blocks fit the five-bit count, so reports beyond the 31st are not written.
  const std::size_t blocks = std::min(report.reports.size(), MAX_REPORT_BLOCKS);
  std::uint8_t* p = start_packet(out, static_cast<std::uint8_t>(blocks), SENDER_REPORT,
                                 HEADER_SIZE + SENDER_INFO_SIZE + blocks * REPORT_BLOCK_SIZE);
  put32(p + 4, report.ssrc);
  // The NTP time goes out as two words, the seconds half first.
  put32(p + 8, static_cast<std::uint32_t>(report.ntp_time >> 32));
  put32(p + 12, static_cast<std::uint32_t>(report.ntp_time));
  put32(p + 16, report.rtp_time);
  put32(p + 20, report.packet_count);
  put32(p + 24, report.octet_count);
  for (std::size_t i = 0; i < blocks; ++i) {
    const ReceptionReport& r = report.reports[i];
    std::uint8_t* b = p + HEADER_SIZE + SENDER_INFO_SIZE + i * REPORT_BLOCK_SIZE;
    put32(b, r.ssrc);
    // The fraction, then the cumulative count as 24-bit two's complement.
    put32(b + 4, std::uint32_t{r.fraction_lost} << 24 | (static_cast<std::uint32_t>(r.cumulative_lost) & 0xFFFFFF));
    put32(b + 8, r.highest_sequence);
    put32(b + 12, r.jitter);
    put32(b + 16, r.last_sender_report);
    put32(b + 20, r.delay_since_last_sender_report);
  }
}

void append(std::vector<std::uint8_t>& out, const SourceDescription& description) {
  // The item length is one byte, so a longer cname is cut to 255 bytes.
  const std::string_view cname = std::string_view(description.cname).substr(0, MAX_ITEM_SIZE);
  // SSRC, the item's type and length and text, then at least one zero byte
  // that ends the item list, up to a whole word.
  const std::size_t chunk = (4 + 2 + cname.size() + 1 + 3) / 4 * 4;
  // A 10-byte cname makes a chunk of (4 + 2 + 10 + 1 + 3) / 4 * 4 = 20 bytes, four of them zero
  // after the text, and a 24-byte packet.
  std::uint8_t* p = start_packet(out, 1, SOURCE_DESCRIPTION, HEADER_SIZE + chunk);
  put32(p + 4, description.ssrc);
  p[8] = CNAME_ITEM;
  p[9] = static_cast<std::uint8_t>(cname.size());
  // The zero bytes after the text are left from start_packet's zero-filled resize.
  std::copy(cname.begin(), cname.end(), p + 10);
}

std::uint64_t ntp_time(std::chrono::system_clock::time_point wall) {
  // Seconds from 1900 (NTP's epoch) to 1970 (the system clock's).
  constexpr std::uint64_t NTP_UNIX_OFFSET = 2208988800ULL;
  const auto since = wall.time_since_epoch();
  // floor rather than truncation keeps `since - seconds` non-negative for times before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  // The fraction scales nanoseconds to 2^32 per second: half a second (500,000,000 ns) gives
  // 0x80000000. The shifted value stays below 2^62, so the product cannot overflow.
  return (static_cast<std::uint64_t>(seconds.count()) + NTP_UNIX_OFFSET) << 32 |
         ((static_cast<std::uint64_t>(nanos) << 32) / 1'000'000'000ULL);
}

std::optional<std::chrono::nanoseconds> round_trip(const ReceptionReport& report, std::uint64_t ntp_now) {
  // A zero last_sender_report means the viewer has had no sender report yet, so there is nothing
  // to measure against.
  if (report.last_sender_report == 0) return std::nullopt;
  // The middle 32 bits of NTP time: 16.16 fixed-point seconds, wrapping every 18 hours.
  const auto now = static_cast<std::uint32_t>(ntp_now >> 16);
  // The arrival time, less the echoed send time, less the viewer's hold time, all in 16.16
  // seconds; unsigned subtraction carries across the wrap.
  const std::uint32_t rtt = now - report.last_sender_report - report.delay_since_last_sender_report;
  // A difference above half the 32-bit range stands for a negative round trip, and no value is
  // returned for it.
  if (rtt > 0x80000000u) return std::nullopt;
  // Converts 16.16 seconds to nanoseconds: 0x8000, half a second, gives 500,000,000 ns.
  return std::chrono::nanoseconds((std::uint64_t{rtt} * 1'000'000'000ULL) >> 16);
}

// Report packets give the SSRC of each block, REMB its listed SSRCs, and FIR its entries' SSRCs.
// PLI and NACK give their media SSRC, and OtherPacket gives none.
std::vector<std::uint32_t> media_sources(const Packet& packet) {
  struct Visitor {
    std::vector<std::uint32_t> operator()(const SenderReport& p) const { return of(p.reports); }
    std::vector<std::uint32_t> operator()(const ReceiverReport& p) const { return of(p.reports); }
    std::vector<std::uint32_t> operator()(const ReceiverEstimatedMaximumBitrate& p) const { return p.ssrcs; }
    std::vector<std::uint32_t> operator()(const PictureLossIndication& p) const { return {p.media_ssrc}; }
    std::vector<std::uint32_t> operator()(const FullIntraRequest& p) const {
      std::vector<std::uint32_t> out;
      for (const auto& e : p.entries) out.push_back(e.ssrc);
      return out;
    }
    std::vector<std::uint32_t> operator()(const TransportLayerNack& p) const { return {p.media_ssrc}; }
    std::vector<std::uint32_t> operator()(const OtherPacket&) const { return {}; }
    // Collects block SSRCs in the order the packet lists them, duplicates kept.
    static std::vector<std::uint32_t> of(const std::vector<ReceptionReport>& reports) {
      std::vector<std::uint32_t> out;
      for (const auto& r : reports) out.push_back(r.ssrc);
      return out;
    }
  };
  // std::visit requires Visitor to accept every alternative Packet holds.
  return std::visit(Visitor{}, packet);
}

}  // namespace zarvo_rtc::rtcp
