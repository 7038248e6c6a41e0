/*
 * Tests the start-code search in zarvo_media::start_code. Every scan listed by available_scans is
 * checked against the byte-wise one on random buffers, with a code at the last position of a
 * window, and on windows too short to hold a code. next is checked for the code's length, for
 * needing a byte after the code and for where its search starts. for_each_nal is checked for where
 * it cuts bytes into units.
 */
#include "zarvo_media/start_code.hpp"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace zarvo_media::start_code;
using Bytes = std::vector<std::uint8_t>;

// Names a scan for failure messages. The final return covers values outside the enum, which the
// switch does not list.
std::string name(Scan s) {
  switch (s) {
    case Scan::Avx2:
      return "Avx2";
    case Scan::Sse2:
      return "Sse2";
    case Scan::Bytewise:
      return "Bytewise";
  }
  return "?";
}

// Every vector scan must agree with the plain byte-by-byte one, on buffers
// dense with zeros and ones (so start codes and near misses fall at every
// offset of a block, and across block edges) and for every search window.
TEST(FindStartCode, EveryScanAgreesWithTheBytewiseOne) {
  // The byte-wise scan must be listed, and last; it is the reference the other scans are compared
  // with.
  ASSERT_EQ(available_scans().back(), Scan::Bytewise);
  // With a fixed seed, the round number printed on failure is enough to rebuild the failing
  // buffer.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> kind(0, 9);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t size = 3 + static_cast<std::size_t>(round % 700);
    // Exactly `size` bytes, so that a read past the window's end is caught.
    auto buf = std::make_unique<std::uint8_t[]>(size);
    // With zero_share 8, kinds 0 to 7 give zeros (80%), kind 8 a random byte and kind 9 a one.
    // With zero_share 2 (every third round) zeros fall to 20%.
    const int zero_share = round % 3 == 0 ? 2 : 8;  // sparse and dense zeros
    for (std::size_t i = 0; i < size; ++i) {
      const int k = kind(rng);
      buf[i] = static_cast<std::uint8_t>(k < zero_share ? 0 : k == 9 ? 1 : byte(rng));
    }
    // last is the last offset where a code could begin. Every fourth round the window is the whole
    // buffer. For example, round 5 has size 8: min(6, 97) = 6 and 5 % 6 = 5, so last = 8 - 3 - 5 =
    // 0.
    const std::size_t last = size - 3 - static_cast<std::size_t>(round % 4 == 0 ? 0 : round % std::min<std::size_t>(size - 2, 97));
    // from lies in 0..last, so some searches start at the very offset of the last possible code.
    const std::size_t from = static_cast<std::size_t>(round * 13) % (last + 1);
    // The window is last+3 bytes, just enough for a code that starts at last.
    const std::span<const std::uint8_t> window(buf.get(), last + 3);
    const std::size_t want = find(Scan::Bytewise, window, from);
    for (const Scan scan : available_scans()) {
      ASSERT_EQ(find(scan, window, from), want)
          << name(scan) << " round " << round << " size " << size << " from " << from
          << " last " << last;
    }
  }
}

TEST(FindStartCode, StartCodeAtEachEdgeOfTheWindow) {
  for (const Scan scan : available_scans()) {
    // A code always fills the last three bytes. The sizes move those bytes to different distances
    // from the 64- and 128-byte offsets.
    for (std::size_t size : {3u, 64u, 65u, 66u, 130u, 131u, 300u}) {
      auto buf = std::make_unique<std::uint8_t[]>(size);
      std::fill_n(buf.get(), size, 0x55);
      const std::size_t last = size - 3;
      buf[last] = 0;
      buf[last + 1] = 0;
      buf[last + 2] = 1;
      EXPECT_EQ(find(scan, {buf.get(), size}, 0), last) << name(scan) << " " << size;
      // Without its final byte the code is incomplete, so npos is expected. Size 3 is skipped
      // because last is 0 there.
      if (last > 0) {
        EXPECT_EQ(find(scan, {buf.get(), size - 1}, 0), npos)
            << name(scan) << " " << size << " (window ends before it)";
      }
    }
  }
}

// Windows too short to hold a start code, or searched from past their end,
// give npos without reading outside them.
TEST(FindStartCode, NoneInTooShortAWindow) {
  struct Case {
    Bytes bytes;
    std::size_t from;
    std::size_t want;
  };
  // A 3-byte window holding exactly one code is found at 0. Starting at 1 leaves only two bytes,
  // and starting at 7 is past the end; both give npos.
  const std::vector<Case> cases = {
      {{}, 0, npos},
      {{0, 0}, 0, npos},
      {{0, 0, 1}, 0, 0},
      {{0, 0, 1}, 1, npos},
      {{0, 0, 1}, 7, npos},
  };
  for (const Scan scan : available_scans()) {
    for (const Case& c : cases) {
      // A heap copy of exactly the bytes, so that a read past them is caught.
      auto buf = std::make_unique<std::uint8_t[]>(c.bytes.size());
      std::copy(c.bytes.begin(), c.bytes.end(), buf.get());
      EXPECT_EQ(find(scan, {buf.get(), c.bytes.size()}, c.from), c.want)
          << name(scan) << " size " << c.bytes.size() << " from " << c.from;
    }
  }
}

TEST(NextStartCode, LengthAndTheByteThatMustFollow) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t from;
    std::size_t begin;
    std::size_t length;
  };
  // When no code is found after from, m.begin is the input's size and m.length is 0. In "begins
  // before from" the code at 1 cannot be taken from 2, so the result is 5 and 0.
  const std::vector<Case> cases = {
      {"three bytes", {0, 0, 1, 0xAA}, 0, 0, 3},
      {"four bytes", {0, 0, 0, 1, 0xAA}, 0, 0, 4},
      {"the zero before `from` is not taken", {0, 0, 0, 1, 0xAA}, 1, 1, 3},
      {"after other bytes", {0xAA, 0, 0, 0, 1, 0xBB}, 0, 1, 4},
      {"nothing follows", {0xAA, 0, 0, 1}, 0, 4, 0},
      {"nothing follows the four-byte one", {0, 0, 0, 1}, 0, 4, 0},
      {"begins before `from`", {0xAA, 0, 0, 1, 0xBB}, 2, 5, 0},
      {"empty", {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Match m = next(c.bytes, c.from);
    EXPECT_EQ(m.begin, c.begin) << c.what;
    EXPECT_EQ(m.length, c.length) << c.what;
  }
}

TEST(ForEachNal, CutsBetweenStartCodes) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<Bytes> units;
  };
  // In the fifth case the 00 00 00 01 starting at 6 ends the first unit, so that unit is 0xAA
  // 0xBB; the four code bytes belong to no unit.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"no start code", {0xAA, 0, 0, 2, 0xBB}, {}},
      {"a start code with nothing after it", {0, 0, 1}, {}},
      {"one unit", {0, 0, 1, 0xAA}, {{0xAA}}},
      {"leading bytes skipped; the four-byte code's zero belongs to no unit",
       {0xFF, 0, 0, 1, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC},
       {{0xAA, 0xBB}, {0xCC}}},
      {"empty units between adjacent start codes dropped",
       {0, 0, 0, 1, 0xAA, 0, 0, 1, 0, 0, 0, 1, 0xBB},
       {{0xAA}, {0xBB}}},
      {"a start code that ends the input stays in the unit", {0, 0, 1, 0xAA, 0, 0, 1}, {{0xAA, 0, 0, 1}}},
      {"trailing zeros stay in the unit", {0, 0, 1, 0xAA, 0, 0, 0}, {{0xAA, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> got;
    // Each unit is copied, because the span only points into c.bytes.
    for_each_nal(c.bytes, [&](std::span<const std::uint8_t> nal) { got.emplace_back(nal.begin(), nal.end()); });
    EXPECT_EQ(got, c.units) << c.what;
  }
}

}  // namespace
