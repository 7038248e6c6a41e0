#include "retransmit_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zarvo_rtc::webrtc::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> found(const RetransmitStore& store, std::uint16_t sequence) {
  const auto kept = store.find(sequence);
  if (!kept) return std::nullopt;
  return Bytes(kept->begin(), kept->end());
}

// A NACK finds the packet of exactly that number while it is among the last
// CAPACITY kept, across the wrap of the numbers; never one of the same slot.
TEST(RetransmitStore, FindsExactlyTheRecentPackets) {
  constexpr auto N = RetransmitStore::CAPACITY;
  RetransmitStore store;
  // Numbers from 65500 on, past the wrap: packet k holds the byte k.
  constexpr std::uint16_t FIRST = 65500;
  constexpr std::size_t SENT = N + 100;
  for (std::size_t k = 0; k < SENT; ++k) {
    store.keep(static_cast<std::uint16_t>(FIRST + k), Bytes{static_cast<std::uint8_t>(k), 1, 2});
  }
  struct Case {
    const char* name;
    std::size_t k;  // the packet's place in what was sent
    bool kept;
  };
  const Case cases[] = {
      {"newest", SENT - 1, true},
      {"oldest still kept", SENT - N, true},
      {"first after the wrap", 36, false},  // 65536 - 65500: pushed out by 36 + N
      {"pushed out", SENT - N - 1, false},
      {"first ever", 0, false},
  };
  for (const auto& c : cases) {
    const auto sequence = static_cast<std::uint16_t>(FIRST + c.k);
    const auto bytes = found(store, sequence);
    EXPECT_EQ(bytes.has_value(), c.kept) << c.name;
    if (bytes) {
      EXPECT_EQ(*bytes, (Bytes{static_cast<std::uint8_t>(c.k), 1, 2})) << c.name;
    }
  }
  EXPECT_FALSE(found(store, static_cast<std::uint16_t>(FIRST + SENT))) << "never sent";

  store.clear();
  EXPECT_FALSE(found(store, static_cast<std::uint16_t>(FIRST + SENT - 1))) << "cleared";
}

}  // namespace
}  // namespace zarvo_rtc::webrtc::detail
