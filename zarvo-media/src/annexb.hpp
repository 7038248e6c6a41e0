#pragma once
// Start-code scanning of Annex-B bytes. A start code (00 00 01, or
// 00 00 00 01 taken from its first zero) counts only when at least one byte
// follows it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zarvo_media::detail {

// Where the first start code at or after `from` begins and how long it is;
// begin == size when there is none.
struct StartCode {
  std::size_t begin;
  std::size_t length;
};

inline StartCode next_start_code(std::span<const std::uint8_t> d, std::size_t from) {
  const std::size_t n = d.size();
  // Look for the 01 byte; it needs two zero bytes at or after `from` before
  // it and one byte after it.
  std::size_t q = from + 2;
  while (q + 1 < n) {
    const void* hit = std::memchr(d.data() + q, 1, n - 1 - q);
    if (hit == nullptr) break;
    q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data());
    if (d[q - 1] == 0 && d[q - 2] == 0) {
      if (q >= from + 3 && d[q - 3] == 0) return {q - 3, 4};
      return {q - 2, 3};
    }
    // The next 01 with two zeros before it cannot be at q+1 or q+2.
    q += 3;
  }
  return {n, 0};
}

// Calls f(nal) for every non-empty NAL unit, in order; bytes before the first
// start code are skipped.
template <typename F>
void for_each_nal(std::span<const std::uint8_t> d, F&& f) {
  StartCode sc = next_start_code(d, 0);
  while (sc.begin < d.size()) {
    const std::size_t begin = sc.begin + sc.length;
    sc = next_start_code(d, begin);
    if (sc.begin > begin) f(d.subspan(begin, sc.begin - begin));
  }
}

}  // namespace zarvo_media::detail
