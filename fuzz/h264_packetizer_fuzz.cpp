// Fuzzes packetize_h264 against a plain byte-by-byte reading of the same rules
// (start codes scanned one position at a time, payloads built one by one):
// both must give the same payloads, byte for byte, with the same markers.
// The first two input bytes choose the mtu; the rest is the access unit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "annexb_reference.hpp"
#include "zarvo_rtc/h264_rtp.hpp"

namespace {

using annexb_reference::Bytes;

annexb_reference::Expected reference(const std::uint8_t* d, std::size_t size, std::size_t mtu) {
  const auto units = annexb_reference::units(d, size);
  const std::size_t n = std::max<std::size_t>(mtu, 16);
  annexb_reference::Expected out;
  for (std::size_t k = 0; k < units.size(); ++k) {
    const Bytes unit(d + units[k].first, d + units[k].second);
    const bool last = k + 1 == units.size();
    if (unit.size() <= n) {
      out.emplace_back(unit, last);
      continue;
    }
    for (std::size_t off = 1; off < unit.size(); off += n - 2) {
      const std::size_t end = std::min(unit.size(), off + n - 2);
      Bytes p{static_cast<std::uint8_t>((unit[0] & 0xE0) | 28),
              static_cast<std::uint8_t>((unit[0] & 0x1F) | (off == 1 ? 0x80 : 0) | (end == unit.size() ? 0x40 : 0))};
      p.insert(p.end(), unit.begin() + static_cast<std::ptrdiff_t>(off),
               unit.begin() + static_cast<std::ptrdiff_t>(end));
      out.emplace_back(std::move(p), last && end == unit.size());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return annexb_reference::check_packetizer(data, size, zarvo_rtc::h264_rtp::packetize_h264, reference);
}
