/*
 * Checks packetize_av1 against exact payload bytes, the error text for malformed temporal units,
 * and 2000 random units read back through the test reader's received_obus. The helpers build
 * low-overhead OBUs with an optional size field and extension byte, so each case states its input
 * byte by byte.
 */
#include "zarvo_rtc/av1_rtp.hpp"

#include "av1_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace zarvo_rtc::av1_rtp {
namespace {

using testing::Bytes;

// Writes LEB128: 7 bits per byte, least significant group first, with 0x80 set while more bytes
// follow. 0 becomes a single 0x00 byte, and 300 becomes 0xAC 0x02.
void leb128(Bytes& out, std::uint64_t v) {
  do {
    out.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
    v >>= 7;
  } while (v);
}

// One OBU in low-overhead form.
Bytes obu(std::uint8_t type, const Bytes& payload, bool with_size = true, std::optional<std::uint8_t> extension = {}) {
  // Type 6 with a size field gives 0x30 | 0x02 = 0x32. The 0x80 bit is never set here, so only the
  // malformed cases carry it.
  Bytes b{static_cast<std::uint8_t>(type << 3 | (extension ? 0x04 : 0) | (with_size ? 0x02 : 0))};
  if (extension) b.push_back(*extension);
  if (with_size) leb128(b, payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes filled(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  // The bytes vary with position (i * 7 wraps mod 256), so a fragment cut at the wrong offset
  // fails the comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes bytes_of(const rtp::Payload& p) { return Bytes(p.bytes.begin(), p.bytes.end()); }

TEST(Av1Packetizer, PayloadBytes) {
  struct Case {
    const char* name;
    Bytes temporal_unit;
    std::size_t mtu;
    std::vector<Bytes> expected;
  };
  const Bytes big = filled(3000);
  const Bytes near_full = filled(1195);
  const Bytes twenty = filled(20);
  // In the aggregation header, 0x40 is Y, 0x80 is Z, 0x30 is the W field and 0x08 is N. In the
  // first case, 0x28 is W = 2 with N, so only the first element has a length. In the 3000-byte
  // case, the first packet holds 0x50, the OBU header and 1198 bytes (1200 in all), and the second
  // holds 0xD0 and 1199 bytes. With W = 0, every element carries its length. An MTU of 3 yields 2
  // header bytes plus 14 data bytes, which is 16.
  const Case cases[] = {
      {"delimiter dropped; sequence header and frame aggregated",
       cat({obu(2, {}), obu(1, {1, 2, 3}), obu(6, {9, 8, 7, 6})}),
       1200,
       {{0x28, 0x04, 0x08, 1, 2, 3, 0x30, 9, 8, 7, 6}}},
      {"frame of 3000 bytes in three fragments",
       obu(6, big),
       1200,
       {cat({{0x50, 0x30}, Bytes(big.begin(), big.begin() + 1198)}),
        cat({{0xD0}, Bytes(big.begin() + 1198, big.begin() + 2397)}), cat({{0x90}, Bytes(big.begin() + 2397, big.end())})}},
      {"four elements all carry lengths",
       cat({obu(5, {1, 1}), obu(5, {2, 2}), obu(5, {3, 3}), obu(5, {4, 4})}),
       1200,
       {{0x00, 3, 0x28, 1, 1, 3, 0x28, 2, 2, 3, 0x28, 3, 3, 3, 0x28, 4, 4}}},
      {"extension header kept, size field dropped", obu(6, {5, 6}, true, 0x48), 1200, {{0x10, 0x34, 0x48, 5, 6}}},
      {"last OBU without size field", cat({obu(5, {1}), obu(6, {7, 7, 7}, false)}), 1200, {{0x20, 2, 0x28, 1, 0x30, 7, 7, 7}}},
      {"padding and tile list dropped", cat({obu(15, {0, 0}), obu(6, {1}), obu(8, {2})}), 1200, {{0x10, 0x30, 1}}},
      {"an element that fits a packet of its own is not cut",
       cat({obu(6, near_full), obu(5, filled(10))}),
       1200,
       {cat({{0x10, 0x30}, near_full}), cat({{0x10, 0x28}, filled(10)})}},
      {"mtu below 16 counts as 16",
       obu(6, twenty),
       3,
       {cat({{0x50, 0x30}, Bytes(twenty.begin(), twenty.begin() + 14)}), cat({{0x90}, Bytes(twenty.begin() + 14, twenty.end())})}},
  };
  for (const auto& c : cases) {
    const auto payloads = packetize_av1(c.temporal_unit, c.mtu);
    ASSERT_TRUE(payloads.has_value()) << c.name << ": " << to_string(payloads.error());
    std::vector<Bytes> got;
    for (const auto& p : *payloads) got.push_back(bytes_of(p));
    EXPECT_EQ(got, c.expected) << c.name;
    for (std::size_t i = 0; i < payloads->size(); ++i) {
      // The marker is set only on the last payload of the unit.
      EXPECT_EQ((*payloads)[i].marker, i + 1 == payloads->size()) << c.name << " payload " << i;
    }
  }
}

TEST(Av1Packetizer, NothingToSend) {
  // An empty unit, a lone delimiter, and a delimiter with padding all succeed with no payloads
  // rather than failing.
  for (const Bytes& tu : {Bytes{}, obu(2, {}), cat({obu(2, {}), obu(15, {0, 0, 0})})}) {
    const auto payloads = packetize_av1(tu, 1200);
    ASSERT_TRUE(payloads.has_value());
    EXPECT_TRUE(payloads->empty());
  }
}

TEST(Av1Packetizer, MalformedUnitsFailWithTheirReason) {
  Bytes long_size{0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  // 0xB2 is type 6 with a size field and the 0x80 bit set; it sits at byte 3 because obu(6, {1})
  // takes 3 bytes. 0x36 announces an extension byte that is missing, and 0x85 is a size byte whose
  // continuation never arrives.
  const std::pair<Bytes, const char*> cases[] = {
      {cat({obu(6, {1}), Bytes{0xB2, 0x00}}), "obu at byte 3 has its forbidden bit set"},
      {Bytes{0x36}, "obu at byte 0 runs past the end"},
      {Bytes{0x32}, "obu at byte 0 runs past the end"},
      {Bytes{0x32, 0x85}, "obu at byte 0 runs past the end"},
      {Bytes{0x32, 0x05, 1, 2}, "obu at byte 0 runs past the end"},
      {long_size, "obu at byte 0 has a size field over 8 bytes"},
  };
  for (const auto& [tu, reason] : cases) {
    const auto payloads = packetize_av1(tu, 1200);
    ASSERT_FALSE(payloads.has_value()) << reason;
    EXPECT_EQ(to_string(payloads.error()), reason);
  }
}

// Random temporal units come back OBU for OBU, in payloads that respect the
// size limit, with the marker on the last and the new-sequence flag exactly
// on the first payload of a unit that has a sequence header.
TEST(Av1Packetizer, RoundTripOfRandomTemporalUnits) {
  // A fixed seed makes every failing round reproducible.
  std::mt19937 rng(1234);
  auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  for (int round = 0; round < 2000; ++round) {
    Bytes tu;
    std::vector<Bytes> expected;
    bool sequence_header = false;
    const std::size_t count = pick(0, 7);
    for (std::size_t i = 0; i < count; ++i) {
      static constexpr std::uint8_t TYPES[] = {1, 2, 3, 4, 5, 6, 7, 8, 15};
      const std::uint8_t type = TYPES[pick(0, std::size(TYPES) - 1)];
      const std::size_t size = pick(0, 1) ? pick(0, 40) : pick(0, 5000);
      const Bytes payload = filled(size, static_cast<std::uint8_t>(round + i));
      std::optional<std::uint8_t> extension;
      if (pick(0, 3) == 0) extension = static_cast<std::uint8_t>(pick(0, 255));
      // Only the last OBU may omit its size field, because without one it runs to the end of the
      // unit.
      const bool with_size = i + 1 < count || pick(0, 1);
      const Bytes o = obu(type, payload, with_size, extension);
      tu.insert(tu.end(), o.begin(), o.end());
      // These types are what the packetizer drops (delimiter, tile list, padding), so they go into
      // the unit but not into the expected list.
      if (type == 2 || type == 8 || type == 15) continue;
      sequence_header |= type == 1;
      Bytes sent{static_cast<std::uint8_t>(type << 3 | (extension ? 0x04 : 0))};
      if (extension) sent.push_back(*extension);
      sent.insert(sent.end(), payload.begin(), payload.end());
      expected.push_back(sent);
    }
    // Half the rounds use an MTU of 64 or less, including values below 16, to exercise the minimum
    // packet size.
    const std::size_t mtu = pick(0, 1) ? pick(0, 64) : pick(64, 1500);
    const auto payloads = packetize_av1(tu, mtu);
    ASSERT_TRUE(payloads.has_value()) << to_string(payloads.error());
    for (std::size_t i = 0; i < payloads->size(); ++i) {
      const auto& p = (*payloads)[i];
      ASSERT_LE(p.bytes.size(), std::max<std::size_t>(mtu, 16)) << "round " << round;
      ASSERT_EQ(p.marker, i + 1 == payloads->size());
      ASSERT_EQ((p.bytes[0] & N_NEW_SEQUENCE) != 0, i == 0 && sequence_header) << "round " << round;
    }
    const auto obus = testing::received_obus(*payloads);
    ASSERT_TRUE(obus.has_value()) << "round " << round << ": " << obus.error();
    ASSERT_EQ(*obus, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace zarvo_rtc::av1_rtp
