/*
 * Checks the 12-byte RTP fixed header. write_header puts each field in its bits in network byte
 * order, and read_header reads it back but refuses version 1 or fewer than 12 bytes. write_packet
 * replaces a buffer's contents with header plus payload, and write_transport_cc_block writes a
 * one-byte-header extension.
 */
#include "zarvo_rtc_webrtc/rtp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zarvo_rtc::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RtpHeader, WritesTheFieldsWhereReceiversReadThem) {
  struct Case {
    const char* name;
    Header header;
    Bytes want;
  };
  // Byte 0 holds version 2 (0x80), padding 0x20, extension 0x10 and the CSRC count in its low 4
  // bits. Byte 1 holds the marker 0x80 and a 7-bit payload type, so 0x1F and 0xFF are cut to 0x0F
  // and 0x7F.
  const Case cases[] = {
      {"plain, no marker", {.payload_type = 0, .sequence = 1, .timestamp = 2, .ssrc = 3},
       {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 2, 0, 0, 0, 3}},
      {"marker, dynamic type, wide values",
       {.marker = true, .payload_type = 126, .sequence = 0xBEEF, .timestamp = 0x01020304, .ssrc = 0xFEDCBA98},
       {0x80, 0xFE, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0xFE, 0xDC, 0xBA, 0x98}},
      {"padding, extension and CSRC count in the first byte",
       {.padding = true, .extension = true, .csrc_count = 15, .payload_type = 41},
       {0xBF, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"out-of-range fields are cut to their bits", {.csrc_count = 0x1F, .payload_type = 0xFF},
       {0x8F, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Prefilled with 0xAA so any byte write_header leaves unwritten shows in the comparison.
    Bytes out(HEADER_SIZE, 0xAA);
    write_header(c.header, std::span<std::uint8_t, HEADER_SIZE>(out.data(), HEADER_SIZE));
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(RtpHeader, ReadsBackWhatWasWrittenAndRefusesWhatIsNoRtp) {
  const Header h{.padding = true, .extension = true, .csrc_count = 2, .marker = true, .payload_type = 96,
                 .sequence = 65535, .timestamp = 0xFFFFFFFF, .ssrc = 7};
  Bytes packet;
  write_packet(h, Bytes{1, 2, 3}, packet);
  EXPECT_THAT(Bytes(packet.begin() + HEADER_SIZE, packet.end()), ::testing::ElementsAre(1, 2, 3));
  // read_header looks only at the fixed 12 bytes. It returns the CSRC count of 2 and the extension
  // bit even though the 3-byte payload could hold neither.
  EXPECT_EQ(read_header(packet), h);

  Bytes version1 = packet;
  // Keeps the low six bits and puts 1 in the two-bit version field.
  version1[0] = static_cast<std::uint8_t>((version1[0] & 0x3F) | 0x40);
  EXPECT_EQ(read_header(version1), std::nullopt) << "version 1";
  EXPECT_EQ(read_header(std::span(packet).first(HEADER_SIZE - 1)), std::nullopt) << "11 bytes";
  EXPECT_TRUE(read_header(std::span(packet).first(HEADER_SIZE)).has_value()) << "header without payload";
}

// The packet buffer is reused frame after frame: a shorter packet leaves
// nothing of a longer one behind.
TEST(RtpHeader, WritePacketReplacesWhatTheBufferHeld) {
  Bytes packet;
  write_packet({.sequence = 1}, Bytes(100, 9), packet);
  write_packet({.marker = true, .sequence = 2}, Bytes{5}, packet);
  // Nothing of the 100-byte payload is left: the 12 header bytes (byte 1 is 0x80, marker with
  // payload type 0; sequence 2), then the one payload byte.
  EXPECT_EQ(packet, (Bytes{0x80, 0x80, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
}

// Receivers find the sequence number under its id in the one-byte-header form.
TEST(RtpHeader, TransportCcBlockCarriesTheSequenceNumberUnderItsId) {
  std::array<std::uint8_t, TRANSPORT_CC_BLOCK_SIZE> block{};
  write_transport_cc_block(3, 0x1234, block);
  // 0xBEDE marks the one-byte-header form and 0x0001 its length in words. 0x31 is id 3 in the high
  // nibble with a data length of 2 stored as 1. Then comes the sequence big-endian and one zero
  // pad byte.
  EXPECT_EQ(block, (std::array<std::uint8_t, TRANSPORT_CC_BLOCK_SIZE>{0xBE, 0xDE, 0x00, 0x01, 0x31, 0x12, 0x34, 0x00}));
}

}  // namespace
}  // namespace zarvo_rtc::rtp
