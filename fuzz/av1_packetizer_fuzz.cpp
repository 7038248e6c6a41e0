// Fuzzes packetize_av1: the first two input bytes choose the mtu, the rest is
// the temporal unit. Whatever it accepts must come back, read the way a
// receiver reads the payload format, as exactly the OBUs of the unit that are
// sent (temporal delimiters, tile lists and padding left out), in payloads
// within the size limit, with the marker on the last only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "av1_reader.hpp"
#include "zarvo_rtc/av1_rtp.hpp"

using namespace zarvo_rtc::av1_rtp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t mtu = std::size_t{data[0]} << 8 | data[1];
  const std::span<const std::uint8_t> tu(data + 2, size - 2);
  const auto payloads = packetize_av1(tu, mtu);
  const auto expected = testing::sent_obus(tu);
  if (!payloads) {
    if (expected || to_string(payloads.error()).empty()) std::abort();
    return 0;
  }
  if (!expected) std::abort();
  const std::size_t limit = mtu < 16 ? 16 : mtu;
  for (std::size_t i = 0; i < payloads->size(); ++i) {
    if ((*payloads)[i].bytes.size() > limit || (*payloads)[i].marker != (i + 1 == payloads->size())) std::abort();
  }
  const auto got = testing::received_obus(*payloads);
  if (!got || *got != *expected) std::abort();
  return 0;
}
