#pragma once
// What the packetizer fuzz targets share: a plain reading of an Annex-B
// access unit (start codes scanned one position at a time), the payloads
// every packetizer must match, and the target's body around a codec's rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace annexb_reference {

using Bytes = std::vector<std::uint8_t>;
// Payloads as the reference builds them: bytes and marker.
using Expected = std::vector<std::pair<Bytes, bool>>;

inline bool at3(const std::uint8_t* d, std::size_t i) { return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1; }
inline bool at4(const std::uint8_t* d, std::size_t i) {
  return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1;
}

// The NAL units of `d`, as [begin, end) offsets, in order.
inline std::vector<std::pair<std::size_t, std::size_t>> units(const std::uint8_t* d, std::size_t size) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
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
        found.emplace_back(b, e);
      }
      j = e;
    }
  }
  return found;
}

// Fuzz input: two bytes choose the mtu, the rest is the access unit. Aborts
// unless `packetize` gives exactly the payloads and markers of `reference`,
// none longer than the payload limit.
template <class Packetize, class Reference>
int check_packetizer(const std::uint8_t* data, std::size_t size, Packetize packetize, Reference reference) {
  if (size < 2) {
    return 0;
  }
  const std::size_t mtu = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 1500;
  // A copy of exactly the access unit, so that reading past it is caught.
  const Bytes au(data + 2, data + size);
  const auto got = packetize(au, mtu);
  const Expected want = reference(au.data(), au.size(), mtu);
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

}  // namespace annexb_reference
