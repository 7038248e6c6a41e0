// Fuzzes packetize_h264 against a plain byte-by-byte reading of the same rules
// (start codes scanned one position at a time, payloads built one by one):
// both must give the same payloads, byte for byte, with the same markers.
// The first two input bytes choose the mtu; the rest is the access unit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "zarvo_rtc/h264_rtp.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool at3(const std::uint8_t* d, std::size_t i) { return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1; }
bool at4(const std::uint8_t* d, std::size_t i) { return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1; }

std::vector<std::pair<Bytes, bool>> reference(const std::uint8_t* d, std::size_t size, std::size_t mtu) {
  std::vector<std::pair<std::size_t, std::size_t>> units;
  if (size >= 4) {
    std::size_t j = 0;
    while (j + 3 < size) {
      std::size_t b;
      if (at3(d, j)) {
        b = j + 3;
      } else if (j + 4 < size && at4(d, j)) {
        b = j + 4;
      } else {
        ++j;
        continue;
      }
      std::size_t e;
      if (b + 3 >= size) {
        e = size;
      } else {
        std::size_t p = b;
        for (;;) {
          if (at3(d, p)) {
            e = p;
            break;
          }
          if (p + 4 >= size) {
            e = size;
            break;
          }
          if (at4(d, p)) {
            e = p;
            break;
          }
          ++p;
        }
      }
      if (e > b) {
        units.emplace_back(b, e);
      }
      j = e;
    }
  }
  const std::size_t n = std::max<std::size_t>(mtu, 16);
  std::vector<std::pair<Bytes, bool>> out;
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
  if (size < 2) {
    return 0;
  }
  const std::size_t mtu = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 1500;
  // A copy of exactly the access unit, so that reading past it is caught.
  const Bytes au(data + 2, data + size);
  const auto got = zarvo_rtc::h264_rtp::packetize_h264(au, mtu);
  const auto want = reference(au.data(), au.size(), mtu);
  if (got.size() != want.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto bytes = got[i].bytes;
    if (got[i].marker != want[i].second || bytes.size() != want[i].first.size() ||
        bytes.size() > std::max<std::size_t>(mtu, 16) ||
        !std::equal(bytes.begin(), bytes.end(), want[i].first.begin())) {
      std::abort();
    }
  }
  return 0;
}
