#include "start_code.hpp"

#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace zarvo_rtc::hevc_rtp::detail;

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
  ASSERT_EQ(available_scans().back(), Scan::Bytewise);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> kind(0, 9);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t size = 3 + static_cast<std::size_t>(round % 700);
    // Exactly `size` bytes, so that a read past the window's end is caught.
    auto buf = std::make_unique<std::uint8_t[]>(size);
    const int zero_share = round % 3 == 0 ? 2 : 8;  // sparse and dense zeros
    for (std::size_t i = 0; i < size; ++i) {
      const int k = kind(rng);
      buf[i] = static_cast<std::uint8_t>(k < zero_share ? 0 : k == 9 ? 1 : byte(rng));
    }
    const std::size_t last = size - 3 - static_cast<std::size_t>(round % 4 == 0 ? 0 : round % std::min<std::size_t>(size - 2, 97));
    const std::size_t from = static_cast<std::size_t>(round * 13) % (last + 1);
    const std::size_t want = find_start_code(Scan::Bytewise, buf.get(), from, last);
    for (const Scan scan : available_scans()) {
      ASSERT_EQ(find_start_code(scan, buf.get(), from, last), want)
          << name(scan) << " round " << round << " size " << size << " from " << from
          << " last " << last;
    }
  }
}

TEST(FindStartCode, StartCodeAtEachEdgeOfTheWindow) {
  for (const Scan scan : available_scans()) {
    for (std::size_t size : {3u, 64u, 65u, 66u, 130u, 131u, 300u}) {
      auto buf = std::make_unique<std::uint8_t[]>(size);
      std::fill_n(buf.get(), size, 0x55);
      const std::size_t last = size - 3;
      buf[last] = 0;
      buf[last + 1] = 0;
      buf[last + 2] = 1;
      EXPECT_EQ(find_start_code(scan, buf.get(), 0, last), last) << name(scan) << " " << size;
      if (last > 0) {
        EXPECT_EQ(find_start_code(scan, buf.get(), 0, last - 1), kNoStartCode)
            << name(scan) << " " << size << " (window ends before it)";
      }
    }
  }
}

}  // namespace
