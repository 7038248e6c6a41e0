/*
 * Tests packetize_h264, which cuts an Annex B access unit into RTP payloads. A table of hand-built
 * inputs checks each payload's size, its FU-A indicator and FU header, and its marker. Another
 * test checks that the payloads hold the right bytes after the input is freed. A seeded random
 * round trip feeds encoder-like units through the packetizer and through a local depacketize that
 * rebuilds units as a receiver would, and checks every payload size and marker.
 */
#include "zarvo_rtc/h264_rtp.hpp"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zarvo_rtc::h264_rtp::packetize_h264;
using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Start codes of three and four bytes; inputs mix both, and each must be recognised.
const Bytes SC3{0, 0, 1};
const Bytes SC4{0, 0, 0, 1};

// A NAL unit of `size` bytes: the header byte, then a body without zeros.
Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes out{header};
  // Body bytes run from 0x11 to 0xD7, so no zero appears and no start code can form inside a unit.
  for (std::size_t i = 1; i < size; ++i) out.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  return out;
}

// What one payload should look like: its size, its first two bytes when it
// is a fragment (FU indicator, FU header), and its marker.
struct Shape {
  std::size_t size;
  Bytes head;
  bool marker;
  friend bool operator==(const Shape&, const Shape&) = default;
};

void PrintTo(const Shape& s, std::ostream* os) {
  *os << "{" << s.size << ", [" << std::hex;
  for (auto b : s.head) *os << int(b) << " ";
  *os << std::dec << "], " << s.marker << "}";
}

struct Case {
  std::string name;
  Bytes input;
  std::size_t mtu;
  std::vector<Shape> want;
};

TEST(PacketizeH264, CutsAccessUnitsIntoSingleUnitsAndFragments) {
  // For the 3000-byte IDR case, header 0x65 gives the indicator (0x65 & 0xE0) | 28 = 0x7C and the
  // FU headers 0x85, 0x05 and 0x45 (start, middle and end bits over type 5). The 2999 body bytes
  // split into 1198 + 1198 + 603, and two FU bytes are added to each, giving 1200, 1200 and 605.
  const Case cases[] = {
      {"empty", {}, 1200, {}},
      {"no start code", {1, 2, 3, 4, 5, 6, 7, 8}, 1200, {}},
      {"start code without a unit", {0, 0, 0, 1}, 1200, {}},
      {"one-byte unit goes out whole", cat({SC3, {0x0A}}), 1200, {{1, {}, true}}},
      {"delimiter, SPS, PPS and IDR slice: every unit sent, marker only on the slice",
       cat({SC4, nal(0x09, 2), SC4, nal(0x67, 24), SC4, nal(0x68, 4), SC3, nal(0x65, 900)}),
       1200,
       {{2, {}, false}, {24, {}, false}, {4, {}, false}, {900, {}, true}}},
      {"3000-byte IDR unit at mtu 1200: NRI kept, start and end bits",
       cat({SC4, nal(0x65, 3000)}),
       1200,
       {{1200, {0x7C, 0x85}, false}, {1200, {0x7C, 0x05}, false}, {605, {0x7C, 0x45}, true}}},
      {"unit of exactly mtu bytes is one packet", cat({SC3, nal(0x41, 1200)}), 1200, {{1200, {}, true}}},
      {"unit of mtu + 1 bytes is two fragments", cat({SC3, nal(0x41, 1201)}), 1200,
       {{1200, {0x5C, 0x81}, false}, {4, {0x5C, 0x41}, true}}},
      {"mtu below the floor counts as 16", cat({SC3, nal(0x01, 40)}), 3,
       {{16, {0x1C, 0x81}, false}, {16, {0x1C, 0x01}, false}, {13, {0x1C, 0x41}, true}}},
      {"forbidden bit carries into the indicator; a small unit after the fragments takes the marker",
       cat({SC3, nal(0xE5, 20), SC3, {0x0C}}), 16,
       {{16, {0xFC, 0x85}, false}, {7, {0xFC, 0x45}, false}, {1, {}, true}}},
  };
  for (const auto& c : cases) {
    std::vector<Shape> got;
    for (const auto& p : packetize_h264(c.input, c.mtu)) {
      // Five low bits equal to the FU-A type mark a fragment, and only then are its indicator and
      // FU header kept for comparison.
      const bool fragment = (p.bytes[0] & 0x1F) == zarvo_rtc::h264_rtp::FU_A_TYPE;
      got.push_back({p.bytes.size(), fragment ? Bytes(p.bytes.begin(), p.bytes.begin() + 2) : Bytes{}, p.marker});
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PacketizeH264, PayloadsOutliveTheInput) {
  auto au = std::make_unique<Bytes>(cat({SC3, nal(0x65, 3000), SC3, nal(0x01, 10)}));
  const auto payloads = packetize_h264(*au, 1200);
  // The last unit is copied before the input is destroyed, so the comparison after reset rests
  // only on the payloads' own bytes.
  const Bytes tail(au->end() - 10, au->end());
  au.reset();
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(Bytes(payloads[3].bytes.begin(), payloads[3].bytes.end()), tail);
}

// Reassembles single NAL unit packets and FU-A fragments as a receiver does.
std::vector<Bytes> depacketize(const zarvo_rtc::rtp::Payloads& payloads) {
  std::vector<Bytes> units;
  bool in_fragment = false;
  for (const auto& p : payloads) {
    const auto b = p.bytes;
    if ((b[0] & 0x1F) != zarvo_rtc::h264_rtp::FU_A_TYPE) {
      EXPECT_FALSE(in_fragment) << "single packet inside a fragmented unit";
      units.emplace_back(b.begin(), b.end());
      continue;
    }
    const bool start = (b[1] & 0x80) != 0;
    const bool end = (b[1] & 0x40) != 0;
    EXPECT_FALSE(start && end) << "fragment both starts and ends a unit";
    if (start) {
      EXPECT_FALSE(in_fragment) << "new fragment before the previous one ended";
      // The original header is rebuilt from the indicator's forbidden and NRI bits and the FU
      // header's type bits, so 0x7C with 0x85 gives back 0x65.
      units.push_back({static_cast<std::uint8_t>((b[0] & 0xE0) | (b[1] & 0x1F))});
      in_fragment = true;
    } else if (!in_fragment) {
      ADD_FAILURE() << "continuation without a start";
      return units;
    }
    units.back().insert(units.back().end(), b.begin() + 2, b.end());
    if (end) in_fragment = false;
  }
  EXPECT_FALSE(in_fragment) << "last fragmented unit never ended";
  return units;
}

// A NAL unit as an encoder writes it: a header of a type below 24, a body with
// emulation prevention and frequent zeros, ending in a non-zero byte.
Bytes random_nal(std::mt19937& rng, std::size_t body_size) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::bernoulli_distribution zero(0.3);
  // Masking with 0x60 keeps the forbidden bit clear, and the type stays from 1 to 23, so no unit's
  // type collides with FU-A (28) or any other type from 24 up.
  Bytes out{static_cast<std::uint8_t>((byte(rng) & 0x60) | (1 + byte(rng) % 23))};
  for (std::size_t i = 0; i < body_size; ++i) {
    auto v = static_cast<std::uint8_t>(zero(rng) ? 0 : byte(rng));
    const std::size_t n = out.size();
    // Emulation prevention: after two zero bytes, a value from 0 to 3 is preceded by 0x03, so no
    // start code forms inside the body.
    if (n >= 3 && out[n - 1] == 0 && out[n - 2] == 0 && v <= 3) out.push_back(3);
    out.push_back(v);
  }
  // A non-zero last byte keeps the unit from running into the next start code, where a trailing
  // zero would read as part of a four-byte one.
  out.push_back(static_cast<std::uint8_t>(1 + byte(rng) % 255));
  return out;
}

TEST(PacketizeH264, RoundTripGivesBackTheNalUnits) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> unit_count(1, 8);
  std::uniform_int_distribution<std::size_t> mtu_pick(0, 3000);
  std::uniform_int_distribution<int> size_class(0, 3);
  std::bernoulli_distribution long_start_code(0.5);
  for (int round = 0; round < 400; ++round) {
    std::vector<Bytes> units;
    Bytes au;
    if (round % 5 == 0) au = {0x77, 0x00, 0x12};  // bytes before the first start code
    const int count = unit_count(rng);
    for (int u = 0; u < count; ++u) {
      const std::size_t limits[] = {0, 30, 1500, 20000};
      units.push_back(random_nal(rng, std::uniform_int_distribution<std::size_t>(0, limits[size_class(rng)])(rng)));
      const Bytes& sc = long_start_code(rng) ? SC4 : SC3;
      au.insert(au.end(), sc.begin(), sc.end());
      au.insert(au.end(), units.back().begin(), units.back().end());
    }
    const std::size_t mtu = mtu_pick(rng);
    const auto payloads = packetize_h264(au, mtu);
    SCOPED_TRACE("round " + std::to_string(round) + " mtu " + std::to_string(mtu));
    // Exact equality also proves that the leading bytes added every fifth round are dropped and
    // that both start code lengths are stripped.
    ASSERT_EQ(depacketize(payloads), units);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      // An mtu drawn from 0 to 3000 can fall under 16, which exercises the floor of 16.
      ASSERT_LE(payloads[i].bytes.size(), std::max<std::size_t>(mtu, 16));
      ASSERT_EQ(payloads[i].marker, i + 1 == payloads.size());
    }
  }
}

}  // namespace
