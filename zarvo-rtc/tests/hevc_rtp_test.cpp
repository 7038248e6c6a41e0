/*
 * Tests for the HEVC RTP packetizer: an Annex B access unit and an MTU go in, and the tests check
 * the list of payloads that comes out. Exact-byte cases cover start-code splitting and unit
 * boundaries. Shape cases check fragment sizes, fragmentation-unit headers and the marker bit. A
 * local depacketizer runs a seeded random round trip that rebuilds every NAL unit and checks the
 * size limit and the marker. Another test checks that payloads stay readable after their source
 * and first list are gone.
 */
#include "zarvo_rtc/hevc_rtp.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zarvo_rtc::hevc_rtp::packetize_hevc;
using Bytes = std::vector<std::uint8_t>;

// Joins byte pieces in order, so cases can spell out start codes and units one after another.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

const Bytes SC3{0, 0, 1};
const Bytes SC4{0, 0, 0, 1};

// A NAL unit of `size` bytes: the two header bytes, then a body without zeros.
Bytes nal(std::uint8_t h0, std::uint8_t h1, std::size_t size) {
  Bytes out{h0, h1};
  for (std::size_t i = 2; i < size; ++i) {
    // 0x10 + i % 200 stays within 0x10..0xD7, so no body byte is zero and the body can never form
    // a start code.
    out.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  }
  return out;
}

// Copies each payload's bytes into a vector paired with its marker, so a whole result can be
// compared with an expected list using ==.
std::vector<std::pair<Bytes, bool>> run(const Bytes& au, std::size_t mtu) {
  std::vector<std::pair<Bytes, bool>> out;
  for (const auto& p : packetize_hevc(au, mtu)) {
    out.emplace_back(Bytes(p.bytes.begin(), p.bytes.end()), p.marker);
  }
  return out;
}

struct ExactCase {
  std::string name;
  Bytes input;
  std::vector<std::pair<Bytes, bool>> want;
};

TEST(PacketizeHevc, SplitsAccessUnitsAtStartCodes) {
  // Each case pins the exact payloads at MTU 1200, which no unit here reaches. Units shorter than
  // two bytes give no payload. A start code with nothing after it stays as data of the unit before
  // it. Only the last payload carries the marker.
  const ExactCase cases[] = {
      {"empty", {}, {}},
      {"one byte", {0}, {}},
      {"two bytes", {0, 0}, {}},
      {"three bytes", {0, 0, 1}, {}},
      {"no start code", {1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {"only zeros", Bytes(32, 0), {}},
      {"two-byte unit after the start code", {0, 0, 1, 0x26, 0x01}, {{{0x26, 0x01}, true}}},
      {"garbage before the first start code is dropped",
       {0xFF, 0x00, 0x07, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0C},
       {{{0x40, 0x01, 0x0C}, true}}},
      {"start code in the last three bytes stays with the unit",
       {0, 0, 1, 0x40, 0x01, 0xAA, 0, 0, 1},
       {{{0x40, 0x01, 0xAA, 0, 0, 1}, true}}},
      {"four-byte start codes, the extra zero belongs to neither unit",
       cat({SC4, {0x40, 0x01, 0xAA}, SC4, {0x42, 0x01, 0xBB}}),
       {{{0x40, 0x01, 0xAA}, false}, {{0x42, 0x01, 0xBB}, true}}},
      {"more zeros before a start code stay with the unit before",
       cat({SC3, {0x40, 0x01, 0xAA, 0x00}, SC4, {0x42, 0x01}}),
       {{{0x40, 0x01, 0xAA, 0x00}, false}, {{0x42, 0x01}, true}}},
      {"back-to-back start codes make no empty unit",
       cat({SC3, SC3, {0x40, 0x01}}),
       {{{0x40, 0x01}, true}}},
      {"unit ending in 01 right before a start code",
       cat({SC3, {0x40, 0x01, 0x01}, SC3, {0x42, 0x01}}),
       {{{0x40, 0x01, 0x01}, false}, {{0x42, 0x01}, true}}},
      {"one-byte unit in the middle is skipped",
       cat({SC3, {0x40, 0x01}, SC3, {0xAA}, SC3, {0x42, 0x01}}),
       {{{0x40, 0x01}, false}, {{0x42, 0x01}, true}}},
      {"final one-byte unit: no payload carries the marker",
       cat({SC3, {0x40, 0x01, 0xAA}, SC3, {0xBB}}),
       {{{0x40, 0x01, 0xAA}, false}}},
      {"four-byte start code needs a byte after it", {0, 0, 0, 1}, {}},
      {"one-byte unit alone", {0, 0, 0, 1, 0x40}, {}},
  };
  for (const auto& c : cases) {
    // The case name goes into the failure message, so a failing row can be found in the loop.
    EXPECT_EQ(run(c.input, 1200), c.want) << c.name;
  }
}

// What one payload should look like: its size, its first three bytes (the
// payload and FU headers of a fragment; ignored for single NAL unit packets
// when empty) and its marker.
struct Shape {
  // The whole payload size in bytes, fragment headers included.
  std::size_t size;
  Bytes head;
  bool marker;
  // Defaulted equality compares size, head and marker, which lets EXPECT_EQ compare whole vectors
  // of shapes.
  friend bool operator==(const Shape&, const Shape&) = default;
};

// Found by gtest's printer, so a failed comparison shows the head bytes in hex rather than as raw
// characters.
void PrintTo(const Shape& s, std::ostream* os) {
  *os << "{" << s.size << ", [";
  for (auto b : s.head) {
    *os << std::hex << int(b) << " ";
  }
  *os << "], " << s.marker << "}";
}

struct ShapeCase {
  std::string name;
  Bytes input;
  std::size_t mtu;
  std::vector<Shape> want;
};

// Sizes follow from 3 header bytes per fragment, the first two copied from the unit's header,
// which are not sent again. For 3000 bytes at MTU 1200 the 2998 body bytes split 1197 + 1197 +
// 604, giving 1200, 1200, 607. The third byte is the start bit 0x80 or end bit 0x40 plus type 19
// (0x13): 0x93, 0x13, 0x53.
TEST(PacketizeHevc, FragmentsUnitsLargerThanTheMtu) {
  const Bytes idr3000 = nal(0x26, 0x01, 3000);  // IDR_W_RADL, type 19
  const ShapeCase cases[] = {
      {"3000-byte IDR unit at mtu 1200",
       cat({SC4, idr3000}),
       1200,
       {{1200, {0x62, 0x01, 0x93}, false},
        {1200, {0x62, 0x01, 0x13}, false},
        {607, {0x62, 0x01, 0x53}, true}}},
      {"unit of exactly mtu bytes is one packet", cat({SC3, nal(0x02, 0x01, 1200)}), 1200,
       {{1200, {}, true}}},
      {"unit of mtu + 1 bytes is two fragments", cat({SC3, nal(0x02, 0x01, 1201)}), 1200,
       {{1200, {0x62, 0x01, 0x81}, false}, {5, {0x62, 0x01, 0x41}, true}}},
      {"mtu 0 counts as 16", cat({SC3, nal(0x02, 0x01, 40)}), 0,
       {{16, {0x62, 0x01, 0x81}, false},
        {16, {0x62, 0x01, 0x01}, false},
        {15, {0x62, 0x01, 0x41}, true}}},
      {"mtu 10 counts as 16", cat({SC3, nal(0x02, 0x01, 40)}), 10,
       {{16, {0x62, 0x01, 0x81}, false},
        {16, {0x62, 0x01, 0x01}, false},
        {15, {0x62, 0x01, 0x41}, true}}},
      {"F bit and layer id high bit carry into the payload header",
       cat({SC3, nal(0xA7, 0x09, 30)}), 16,
       {{16, {0xE3, 0x09, 0x93}, false},
        {16, {0xE3, 0x09, 0x13}, false},
        {5, {0xE3, 0x09, 0x53}, true}}},
      {"VPS, SPS, PPS and a slice: marker only on the slice",
       cat({SC4, nal(0x40, 0x01, 24), SC4, nal(0x42, 0x01, 40), SC4, nal(0x44, 0x01, 8),
            SC3, nal(0x26, 0x01, 900)}),
       1200,
       {{24, {}, false}, {40, {}, false}, {8, {}, false}, {900, {}, true}}},
      {"fragmented unit followed by a small one: marker on the small one",
       cat({SC3, nal(0x26, 0x01, 20), SC3, nal(0x02, 0x01, 4)}), 16,
       {{16, {0x62, 0x01, 0x93}, false}, {8, {0x62, 0x01, 0x53}, false}, {4, {}, true}}},
  };
  for (const auto& c : cases) {
    std::vector<Shape> got;
    for (const auto& p : packetize_hevc(c.input, c.mtu)) {
      // Type 49 marks a fragmentation unit. Only those have their first three bytes recorded;
      // single-unit payloads are compared by size and marker alone.
      const bool fragment = ((p.bytes[0] >> 1) & 0x3F) == 49;
      got.push_back({p.bytes.size(), fragment ? Bytes(p.bytes.begin(), p.bytes.begin() + 3) : Bytes{},
                     p.marker});
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The access unit is freed and the first payload list is cleared before the copy is read. The
// payloads must hold their own bytes. Four payloads come out: three fragments of the 3000-byte
// unit, then the 10-byte unit whole, which must equal the input's last 10 bytes.
TEST(PacketizeHevc, PayloadsOutliveTheInputAndTheirFirstList) {
  auto au = std::make_unique<Bytes>(cat({SC3, nal(0x26, 0x01, 3000), SC3, nal(0x02, 0x01, 10)}));
  auto payloads = packetize_hevc(*au, 1200);
  const Bytes tail(au->end() - 10, au->end());
  au.reset();
  const zarvo_rtc::rtp::Payloads copy = payloads;
  payloads = {};
  ASSERT_EQ(copy.size(), 4u);
  EXPECT_EQ(Bytes(copy[3].bytes.begin(), copy[3].bytes.end()), tail);
}

// ---- Round trip: depacketizing gives back the NAL units of the input. ----

// Depacketizes single NAL unit packets and fragmentation units.
std::vector<Bytes> depacketize(const zarvo_rtc::rtp::Payloads& payloads) {
  std::vector<Bytes> units;
  // Set between a start fragment and its end fragment. Any single packet or new start inside that
  // span is reported as an error.
  bool in_fragment = false;
  for (const auto& p : payloads) {
    const auto b = p.bytes;
    const int type = (b[0] >> 1) & 0x3F;
    if (type != 49) {
      EXPECT_FALSE(in_fragment) << "single packet inside a fragmented unit";
      units.emplace_back(b.begin(), b.end());
      continue;
    }
    const std::uint8_t fu = b[2];
    const bool start = (fu & 0x80) != 0;
    const bool end = (fu & 0x40) != 0;
    EXPECT_FALSE(start && end) << "fragment both starts and ends a unit";
    if (start) {
      EXPECT_FALSE(in_fragment) << "new fragment before the previous one ended";
      // Rebuilds the two-byte NAL header. The F bit and the layer id's high bit (mask 0x81) come
      // from the payload header, the type from the FU header's low six bits, and the second byte
      // unchanged.
      units.push_back({static_cast<std::uint8_t>((b[0] & 0x81) | ((fu & 0x3F) << 1)), b[1]});
      in_fragment = true;
    } else {
      EXPECT_TRUE(in_fragment) << "continuation without a start";
      // Stops here, because appending below needs a unit already begun by a start fragment.
      if (!in_fragment) {
        return units;
      }
    }
    // Drops the three header bytes and appends the rest; start, middle and end fragments all take
    // this path.
    units.back().insert(units.back().end(), b.begin() + 3, b.end());
    if (end) {
      in_fragment = false;
    }
  }
  EXPECT_FALSE(in_fragment) << "last fragmented unit never ended";
  return units;
}

// A NAL unit as an encoder writes it: a header of a type below 48, then a body
// with emulation prevention (no 00 00 0x where x <= 3) that ends in a non-zero
// byte (0x01 included: a start code right after it must still be found).
// Zeros are frequent so that start-code look-alikes are common.
Bytes random_nal(std::mt19937& rng, std::size_t body_size) {
  // Types 0..40 never produce 48 or 49, so the generated units can't be mistaken for aggregation
  // or fragmentation payloads.
  std::uniform_int_distribution<int> type(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  std::bernoulli_distribution zero(0.3);
  Bytes out{static_cast<std::uint8_t>((type(rng) << 1) | (byte(rng) & 1)),
            static_cast<std::uint8_t>(1 + byte(rng) % 7)};
  for (std::size_t i = 0; i < body_size; ++i) {
    auto v = static_cast<std::uint8_t>(zero(rng) ? 0 : byte(rng));
    const std::size_t n = out.size();
    // n >= 4 means at least two body bytes, so the check only looks at body bytes. A 3 goes in
    // after two zeros whenever the next byte would be 0..3.
    if (n >= 4 && out[n - 1] == 0 && out[n - 2] == 0 && v <= 3) {
      out.push_back(3);
    }
    out.push_back(v);
  }
  out.push_back(static_cast<std::uint8_t>(1 + byte(rng) % 255));  // the stop bit's byte
  return out;
}

TEST(PacketizeHevc, RoundTripGivesBackTheNalUnits) {
  // The fixed seed makes every round reproducible, and the trace below names the failing round and
  // MTU.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> unit_count(1, 8);
  // Picks from 0 include MTUs under 16, which the size check below allows for with max(mtu, 16).
  std::uniform_int_distribution<std::size_t> mtu_pick(0, 3000);
  std::uniform_int_distribution<int> size_class(0, 3);
  std::bernoulli_distribution long_start_code(0.5);
  for (int round = 0; round < 400; ++round) {
    std::vector<Bytes> units;
    Bytes au;
    if (round % 5 == 0) {
      // 0x77 0x00 0x12 holds no start code, so the packetizer must drop it and produce no unit
      // from it.
      au = {0x77, 0x00, 0x12};  // bytes before the first start code
    }
    const int count = unit_count(rng);
    for (int u = 0; u < count; ++u) {
      // A size class chooses the body bound, mixing single-packet units with ones that need many
      // fragments at any MTU.
      const std::size_t limits[] = {0, 30, 1500, 20000};
      const std::size_t body = std::uniform_int_distribution<std::size_t>(
          0, limits[size_class(rng)])(rng);
      units.push_back(random_nal(rng, body));
      const Bytes& sc = long_start_code(rng) ? SC4 : SC3;
      au.insert(au.end(), sc.begin(), sc.end());
      au.insert(au.end(), units.back().begin(), units.back().end());
    }
    const std::size_t mtu = mtu_pick(rng);
    const auto payloads = packetize_hevc(au, mtu);

    SCOPED_TRACE("round " + std::to_string(round) + " mtu " + std::to_string(mtu));
    ASSERT_EQ(depacketize(payloads), units);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      ASSERT_LE(payloads[i].bytes.size(), std::max<std::size_t>(mtu, 16));
      // Every generated unit has at least three bytes, so each yields payloads and the marker
      // falls on the last payload only.
      ASSERT_EQ(payloads[i].marker, i + 1 == payloads.size());
    }
  }
}

}  // namespace
