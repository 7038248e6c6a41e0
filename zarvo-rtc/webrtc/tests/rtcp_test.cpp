/*
 * Builds RTCP packets byte by byte and checks them against parse, append, ntp_time and round_trip.
 * The report and feedback builders fill a body and hand it to packet, which adds the common
 * header, and concat joins packets into one compound buffer. The parse tests compare each packet's
 * decoded fields, or the exact error text when input is refused. The append tests write packets,
 * check their size and bytes, and parse them back. The time tests work in NTP fixed point.
 */
#include "zarvo_rtc_webrtc/rtcp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo_rtc::rtcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v in network byte order, most significant byte first.
void put32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One RTCP packet: header with the given count field and type, then body
// (a whole number of 32-bit words unless the test wants otherwise).
Bytes packet(std::uint8_t count, std::uint8_t type, const Bytes& body) {
  // 0x80 puts version 2 in the top two bits and count goes in the low five bits, so count must
  // stay below 32 or it would reach the padding bit 0x20.
  Bytes b{static_cast<std::uint8_t>(0x80 | count), type};
  // The length field counts 32-bit words less one, header included: a 4-byte body gives 8 / 4 - 1
  // = 1. A body that is not a multiple of four rounds down, so its last bytes fall outside the
  // declared length.
  const auto words = (body.size() + 4) / 4 - 1;
  b.push_back(static_cast<std::uint8_t>(words >> 8));
  b.push_back(static_cast<std::uint8_t>(words));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// One 24-byte report block. lost24 fills the 24-bit cumulative-loss field, which parse reads as
// signed, so 0xFFFFFE comes back as -2. The last four words are fixed values the tests compare
// against.
Bytes block(std::uint32_t ssrc, std::uint8_t fraction, std::uint32_t lost24 = 0) {
  Bytes b;
  put32(b, ssrc);
  b.push_back(fraction);
  b.push_back(static_cast<std::uint8_t>(lost24 >> 16));
  b.push_back(static_cast<std::uint8_t>(lost24 >> 8));
  b.push_back(static_cast<std::uint8_t>(lost24));
  put32(b, 0x00010203);  // highest sequence
  put32(b, 77);          // jitter
  put32(b, 0xAABBCCDD);  // last SR
  put32(b, 65536);       // delay since last SR
  return b;
}

// Receiver report, type 201: the reporter's SSRC, then the blocks, with the block count in the
// header's count field, for 8 + 24n bytes.
Bytes receiver_report(std::uint32_t ssrc, const std::vector<Bytes>& blocks) {
  Bytes body;
  put32(body, ssrc);
  for (const auto& b : blocks) body.insert(body.end(), b.begin(), b.end());
  return packet(static_cast<std::uint8_t>(blocks.size()), 201, body);
}

// The feedback format number travels in the header's count field, followed by the sender SSRC, the
// media SSRC and the FCI bytes.
Bytes feedback(std::uint8_t type, std::uint8_t format, std::uint32_t sender, std::uint32_t media, const Bytes& fci) {
  Bytes body;
  put32(body, sender);
  put32(body, media);
  body.insert(body.end(), fci.begin(), fci.end());
  return packet(format, type, body);
}

// REMB is application feedback, type 206 with format 15, and media SSRC 0. After 'REMB' and the
// source count, a 6-bit exponent and an 18-bit mantissa share three bytes. The bitrate read back
// is mantissa times 2^exponent, so exponent 3 and 150000 give 1,200,000.
Bytes remb(std::uint32_t sender, std::uint8_t exponent, std::uint32_t mantissa, const std::vector<std::uint32_t>& ssrcs) {
  Bytes fci{'R', 'E', 'M', 'B', static_cast<std::uint8_t>(ssrcs.size()),
            static_cast<std::uint8_t>(exponent << 2 | (mantissa >> 16 & 0x03)), static_cast<std::uint8_t>(mantissa >> 8),
            static_cast<std::uint8_t>(mantissa)};
  for (auto s : ssrcs) put32(fci, s);
  return feedback(206, 15, sender, 0, fci);
}

// Joins packets into one compound buffer in the order given.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RtcpParse, ReceiverReportKeepsEveryBlockField) {
  const auto bytes = receiver_report(0x11111111, {block(0x22222222, 0), block(0x33333333, 30, 0xFFFFFE),
                                                  block(0x44444444, 12, 5)});
  const auto parsed = parse(bytes);
  ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
  ASSERT_EQ(parsed->size(), 1u);
  const auto& rr = std::get<ReceiverReport>(parsed->front());
  EXPECT_EQ(rr.ssrc, 0x11111111u);
  ASSERT_EQ(rr.reports.size(), 3u);
  // Every field of the middle block equals what block wrote, with the 24-bit loss 0xFFFFFE
  // sign-extended to -2.
  EXPECT_EQ(rr.reports[1], (ReceptionReport{0x33333333, 30, -2, 0x00010203, 77, 0xAABBCCDD, 65536}));
  EXPECT_EQ(rr.reports[2].fraction_lost, 12);
  EXPECT_EQ(rr.reports[2].cumulative_lost, 5);
  // media_sources lists the report blocks' SSRCs in block order, not the reporter's own SSRC.
  EXPECT_THAT(media_sources(parsed->front()), testing::ElementsAre(0x22222222u, 0x33333333u, 0x44444444u));
}

TEST(RtcpParse, CompoundPacketKeepsOrderOfItsPackets) {
  // The SDES of 12 zero bytes is not decoded by parse: it comes back as an OtherPacket holding
  // only its type and count.
  const auto bytes = concat({receiver_report(1, {block(9, 40)}), remb(1, 3, 150000, {9, 10}),
                             feedback(206, 1, 1, 9, {}), packet(1, 202, Bytes(12, 0))});
  const auto parsed = parse(bytes);
  ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
  ASSERT_EQ(parsed->size(), 4u);
  EXPECT_EQ(std::get<ReceiverReport>((*parsed)[0]).reports.at(0).fraction_lost, 40);
  EXPECT_EQ(std::get<ReceiverEstimatedMaximumBitrate>((*parsed)[1]),
            (ReceiverEstimatedMaximumBitrate{1, 150000.0f * 8, {9, 10}}));
  EXPECT_EQ(std::get<PictureLossIndication>((*parsed)[2]), (PictureLossIndication{1, 9}));
  EXPECT_EQ(std::get<OtherPacket>((*parsed)[3]), (OtherPacket{202, 1}));
}

TEST(RtcpParse, FeedbackPackets) {
  Bytes nack_fci;
  // Each NACK entry is one word: a 16-bit packet id, then a 16-bit bitmask, so 0x01028001 reads as
  // {0x0102, 0x8001}.
  put32(nack_fci, 0x0102'8001);
  put32(nack_fci, 0xFFFF'0000);
  Bytes fir_fci;
  // A FIR entry is two words: the SSRC, then a sequence number in the top byte, so 0x07000000
  // reads as 7.
  put32(fir_fci, 0x55);
  put32(fir_fci, 0x07000000);
  // Several cases are not decoded and come back as OtherPacket with type and count: transport-wide
  // feedback (205/15), a 206/15 packet not starting with 'REMB', BYE (203) and extended reports
  // (207).
  Bytes twcc_fci(8, 0);
  Bytes afb_fci{'X', 'Y', 'Z', 'W', 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes bytes;
    Packet expected;
  };
  // For the REMB case, exponent 0 with the largest 18-bit mantissa 0x3FFFF gives exactly 262143.
  const Case cases[] = {
      {"nack", feedback(205, 1, 2, 3, nack_fci), TransportLayerNack{2, 3, {{0x0102, 0x8001}, {0xFFFF, 0}}}},
      {"fir", feedback(206, 4, 2, 0, fir_fci), FullIntraRequest{2, 0, {{0x55, 7}}}},
      {"pli", feedback(206, 1, 2, 3, {}), PictureLossIndication{2, 3}},
      {"transport-wide feedback", feedback(205, 15, 2, 3, twcc_fci), OtherPacket{205, 15}},
      {"other application feedback", feedback(206, 15, 2, 3, afb_fci), OtherPacket{206, 15}},
      {"remb without sources", remb(2, 0, 0x3FFFF, {}), ReceiverEstimatedMaximumBitrate{2, 262143.0f, {}}},
      {"bye", packet(1, 203, Bytes(4, 0)), OtherPacket{203, 1}},
      {"extended report", packet(0, 207, Bytes(8, 0)), OtherPacket{207, 0}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.bytes);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << to_string(parsed.error());
    ASSERT_EQ(parsed->size(), 1u) << c.name;
    EXPECT_EQ(parsed->front(), c.expected) << c.name;
  }
}

TEST(RtcpParse, SenderReportWithReportBlockAndPadding) {
  Bytes body;
  // The sender report body is the SSRC, the 64-bit NTP time as two words, then RTP time, packet
  // count and octet count. That makes 24 bytes before the first block.
  put32(body, 0xABCDEF01);
  put32(body, 0x01020304);
  put32(body, 0x05060708);
  put32(body, 90000);
  put32(body, 10);
  put32(body, 12000);
  const auto b = block(0x42, 26);
  body.insert(body.end(), b.begin(), b.end());
  body.insert(body.end(), {0, 0, 0, 4});  // four bytes of padding, the last one counting them
  auto bytes = packet(1, 200, body);
  // Sets the padding bit. The length from packet already covers the padding word, so parse has to
  // strip the 4 bytes the last byte names and still find one whole block.
  bytes[0] |= 0x20;
  const auto parsed = parse(bytes);
  ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
  const auto& sr = std::get<SenderReport>(parsed->front());
  EXPECT_EQ(sr.ssrc, 0xABCDEF01u);
  EXPECT_EQ(sr.ntp_time, 0x0102030405060708ull);
  EXPECT_EQ(sr.rtp_time, 90000u);
  EXPECT_EQ(sr.packet_count, 10u);
  EXPECT_EQ(sr.octet_count, 12000u);
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0].fraction_lost, 26);
}

TEST(RtcpParse, MalformedInputIsRejectedWithItsReason) {
  // Each case changes a valid packet in one place. receiver_report(1, {}) is 8 bytes, the size the
  // reasons' byte counts refer to.
  auto version1 = receiver_report(1, {});
  version1[0] = 0x40;
  auto too_long = receiver_report(1, {});
  // A length of 9 means (9 + 1) * 4 = 40 bytes, past the 8 present.
  too_long[3] = 9;
  auto missing_block = receiver_report(1, {block(2, 0)});
  missing_block[0] = 0x82;  // claims two blocks
  auto zero_padding = receiver_report(1, {});
  zero_padding[0] |= 0x20;
  // With the padding bit set, the last byte is read as the padding count. Here that byte is the
  // low byte of the SSRC.
  zero_padding.back() = 0;
  auto huge_padding = receiver_report(1, {});
  huge_padding[0] |= 0x20;
  // A count of 9 is more than the whole 8-byte packet.
  huge_padding.back() = 9;
  auto remb_missing_source = remb(1, 1, 1, {5, 6});
  remb_missing_source[3] -= 1;  // one source word cut off
  remb_missing_source.resize(remb_missing_source.size() - 4);
  // The 8 FCI bytes end in 2. With the padding bit set, that removes two bytes, leaving 6 bytes
  // for NACK entries of 4 bytes each.
  auto odd_nack = feedback(205, 1, 1, 2, {0, 1, 0, 0, 0, 0, 0, 2});
  odd_nack[0] |= 0x20;  // the last two bytes are padding
  // Four bytes are half of an 8-byte FIR entry.
  Bytes odd_fir(4, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", {}, "empty rtcp packet"},
      {"version 1", version1, "rtcp version 1 is not 2"},
      {"length past the end", too_long, "rtcp packet of 40 bytes is longer than the 8 bytes left"},
      {"trailing bytes", concat({receiver_report(1, {}), Bytes{0x80, 201}}),
       "2 trailing bytes are too short for an rtcp header"},
      {"missing report block", missing_block, "receiver report is too short for its 2 report blocks"},
      {"zero padding", zero_padding, "rtcp padding of 0 bytes does not fit a 8-byte packet"},
      {"padding longer than the packet", huge_padding, "rtcp padding of 9 bytes does not fit a 8-byte packet"},
      {"remb missing a source", remb_missing_source, "REMB of 20 bytes is too short for its 2 sources"},
      {"nack entries not whole", odd_nack, "NACK entries of 6 bytes are not whole"},
      {"fir entries not whole", feedback(206, 4, 1, 2, odd_fir), "FIR entries of 4 bytes are not whole"},
      {"short feedback", packet(1, 206, Bytes(4, 0)), "feedback packet of 4 bytes is too short"},
      {"short sender report", packet(0, 200, Bytes(20, 0)), "sender report of 20 bytes is too short"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.bytes);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(to_string(parsed.error()), c.reason) << c.name;
  }
}

TEST(RtcpParse, OneBadPacketFailsTheWholeCompound) {
  // Six FCI bytes make the declared length round down, so two bytes trail the feedback packet.
  // parse then returns no packets at all, not even the receiver report before it.
  auto bad = feedback(205, 1, 1, 2, Bytes(6, 0));
  EXPECT_FALSE(parse(concat({receiver_report(1, {block(2, 50)}), bad})).has_value());
}

// What we write reads back as it was written, packet by packet, and its
// bytes are laid out as a receiver expects them.
TEST(RtcpAppend, SenderReportsAndSourceDescriptionsReadBack) {
  // The NTP time uses all 64 bits, so a write or read that kept only one half would show.
  const SenderReport bare{0x11223344, 0xE1A2B3C4D5E6F708ULL, 90000, 17, 17000, {}};
  // -3 checks the sign of the 24-bit loss field, 0x7FFFFF is its largest positive value, and 255
  // is the largest loss fraction.
  const SenderReport with_blocks{
      1, 2, 3, 4, 5, {{7, 26, -3, 0x00010203, 77, 0xAABBCCDD, 65536}, {8, 255, 0x7FFFFF, 1, 2, 3, 4}}};
  struct Case {
    const char* name;
    std::vector<std::variant<SenderReport, SourceDescription>> written;
    std::size_t size;  // of the compound packet
  };
  // A sender report without blocks is 28 bytes and each block adds 24. An SDES is a 4-byte header,
  // the SSRC, one CNAME item (type, length, text), a zero ending the list, then zeros to a word.
  // For "user@host" that is 4 + 2 + 9 + 1 = 16.
  const Case cases[] = {
      {"bare sender report", {bare}, 28},
      {"sender report with two blocks", {with_blocks}, 28 + 2 * 24},
      {"report and cname", {bare, SourceDescription{0x11223344, "user@host"}}, 28 + 4 + 16},
      // SSRC, type and length, 3 bytes of text, then one zero: exactly 10, padded to 12.
      {"cname ends within a word", {SourceDescription{5, "abc"}}, 4 + 12},
      // 4 + 2 + 6 = 12: the end of the list takes a whole word of zeros.
      {"cname fills a word", {SourceDescription{5, "abcdef"}}, 4 + 16},
      {"empty cname", {SourceDescription{5, ""}}, 4 + 8},
  };
  for (const auto& c : cases) {
    Bytes out;
    // Every packet is appended to the same buffer, so the sizes also show that append adds to what
    // is there.
    for (const auto& p : c.written) std::visit([&](const auto& packet) { append(out, packet); }, p);
    ASSERT_EQ(out.size(), c.size) << c.name;
    const auto parsed = parse(out);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << to_string(parsed.error());
    ASSERT_EQ(parsed->size(), c.written.size()) << c.name;
    for (std::size_t i = 0; i < c.written.size(); ++i) {
      if (const auto* sr = std::get_if<SenderReport>(&c.written[i])) {
        EXPECT_EQ(std::get<SenderReport>((*parsed)[i]), *sr) << c.name;
      } else {
        // parse does not decode SDES, so only its type 202 and its count of one chunk can be
        // compared.
        EXPECT_EQ(std::get<OtherPacket>((*parsed)[i]), (OtherPacket{202, 1})) << c.name;
      }
    }
  }
}

TEST(RtcpAppend, SourceDescriptionBytes) {
  Bytes out;
  append(out, SourceDescription{0x01020304, "ab"});
  // 0x81 is version 2 with one chunk, and length 3 means 16 bytes. Then come the SSRC, item type 1
  // with length 2, the text, and four zeros: one ends the list and three fill the word.
  EXPECT_EQ(out, (Bytes{0x81, 202, 0, 3, 1, 2, 3, 4, 1, 2, 'a', 'b', 0, 0, 0, 0}));
  // A CNAME longer than an item holds is cut at 255 bytes.
  out.clear();
  append(out, SourceDescription{1, std::string(300, 'x')});
  // The chunk is the SSRC, type, length, 255 bytes of text and the end byte, 262 bytes, rounded up
  // to 264. With the 4-byte header that makes 268.
  ASSERT_EQ(out.size(), 4u + (4 + 2 + 255 + 1 + 3) / 4 * 4);
  // Byte 9 is the item's length, after the 4-byte header, the 4-byte SSRC and the type byte.
  EXPECT_EQ(out[9], 255);
  EXPECT_EQ(out[10 + 255], 0) << "the list ends after the cut text";
}

TEST(RtcpNtp, WallClockAsNtpTime) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  // NTP seconds count from 1900, 2208988800 seconds before the system_clock epoch of 1970. The low
  // 32 bits are the fraction of a second, so 0x80000000 is 0.5 s and 0x40000000 is 0.25 s.
  const std::pair<system_clock::time_point, std::uint64_t> cases[] = {
      {system_clock::time_point(0s), 2208988800ULL << 32},
      {system_clock::time_point(1s + 500ms), (2208988801ULL << 32) | 0x80000000u},
      {system_clock::time_point(250ms), (2208988800ULL << 32) | 0x40000000u},
  };
  for (const auto& [wall, ntp] : cases) EXPECT_EQ(ntp_time(wall), ntp) << wall.time_since_epoch().count();
}

// The round trip: arrival less the sender report's time less the viewer's
// hold, all in 1/65536 s.
TEST(RtcpNtp, RoundTripFromAReceptionReport) {
  using namespace std::chrono_literals;
  // NTP times whose middle 32 bits are `mid`.
  const auto at = [](std::uint32_t mid) { return std::uint64_t{mid} << 16; };
  // Shadows the file's block builder: a report with only SSRC, LSR and DLSR set.
  const auto block = [](std::uint32_t lsr, std::uint32_t dlsr) {
    ReceptionReport r;
    r.ssrc = 1;
    r.last_sender_report = lsr;
    r.delay_since_last_sender_report = dlsr;
    return r;
  };
  struct Case {
    const char* name;
    ReceptionReport report;
    std::uint64_t now;
    std::optional<std::chrono::nanoseconds> rtt;
  };
  // Worked cases, all in 1/65536 s. Quarter second: 0x1C000 - 0x10000 - 0x8000 = 0x4000 = 0.25 s.
  // Across the wrap, the arithmetic is modulo 2^32: 0x800 - 0xFFFFF000 = 0x1800, less 0x800 gives
  // 0x1000 = 62.5 ms. An LSR of 0 or a hold longer than the elapsed time gives nullopt, not a
  // negative value.
  const Case cases[] = {
      {"a quarter second", block(0x10000, 0x8000), at(0x10000 + 0x8000 + 0x4000), 250ms},
      {"nothing held", block(0x20000, 0), at(0x20000 + 0x100), 3906250ns},
      {"across the wrap", block(0xFFFFF000, 0x800), at(0x800), 62500000ns},
      {"no sender report answered yet", block(0, 0), at(0x50000), std::nullopt},
      {"held longer than it took: not ours", block(0x10000, 0x20000), at(0x20000), std::nullopt},
      {"exactly now", block(0x10000, 0x100), at(0x10100), 0ns},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.report, c.now), c.rtt) << c.name;
}

}  // namespace
}  // namespace zarvo_rtc::rtcp
