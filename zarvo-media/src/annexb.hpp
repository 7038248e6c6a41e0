#pragma once
// Start-code scanning of Annex-B bytes. A start code (00 00 01, or
// 00 00 00 01 taken from its first zero) counts only when at least one byte
// follows it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvo_media::detail {

// Where the first start code at or after `from` begins and how long it is;
// begin == size when there is none.
struct StartCode {
  std::size_t begin;
  std::size_t length;
};

// The first position i >= from with 00 00 01 at i and a byte after it
// (i + 3 < size), or size. Compressed slice data holds two zero bytes in a
// row almost only at start codes and emulation-prevention sequences, so the
// scan looks for zero pairs 64 bytes at a time and checks the third byte
// only there.
inline std::size_t find_00_00_01(std::span<const std::uint8_t> d, std::size_t from) {
  const std::size_t n = d.size();
  const std::uint8_t* p = d.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  auto zeros16 = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))));
  };
  while (i + 64 < n) {
    // Bit k: byte i+k is zero.
    const std::uint64_t z = zeros16(i) | zeros16(i + 16) << 16 | zeros16(i + 32) << 32 | zeros16(i + 48) << 48;
    if (z != 0) {
      // Bit k: bytes i+k and i+k+1 are zero.
      std::uint64_t pairs = z & ((z >> 1) | static_cast<std::uint64_t>(p[i + 64] == 0) << 63);
      while (pairs != 0) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(pairs));
        if (at + 3 >= n) return n;
        if (p[at + 2] == 1) return at;
        pairs &= pairs - 1;
      }
    }
    i += 64;
  }
#endif
  for (; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  }
  return n;
}

// Where the first start code at or after `from` begins and how long it is;
// begin == size when there is none. A zero byte right before 00 00 01 (and
// not before `from`) makes it a four-byte start code.
inline StartCode next_start_code(std::span<const std::uint8_t> d, std::size_t from) {
  const std::size_t i = find_00_00_01(d, from);
  if (i == d.size()) return {i, 0};
  if (i > from && d[i - 1] == 0) return {i - 1, 4};
  return {i, 3};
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

// Where the completed head of an accumulation buffer ends: the beginning of
// the last start code that has a byte after it, moved back over start codes
// that directly precede it (empty NAL units), so that the head never ends in
// a start code cut off from the byte that follows it. 0 when there is no
// such start code beyond position 0. Only start codes whose 01 byte lies at
// or after `from` are looked for (the caller knows there is none before).
inline std::size_t last_cut(std::span<const std::uint8_t> d, std::size_t from) {
  const std::size_t n = d.size();
  if (n < 4) return 0;
  const std::uint8_t* p = d.data();
  // Search the 01 byte at q in [max(from, 2), n - 1): one byte must follow.
  std::size_t lo = from < 2 ? 2 : from;
  std::size_t end = n - 1;
  while (end > lo) {
    const void* hit = ::memrchr(p + lo, 1, end - lo);
    if (hit == nullptr) return 0;
    const std::size_t q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
    if (p[q - 1] == 0 && p[q - 2] == 0) {
      std::size_t b = (q >= 3 && p[q - 3] == 0) ? q - 3 : q - 2;
      while (b >= 3 && p[b - 1] == 1 && p[b - 2] == 0 && p[b - 3] == 0) {
        b -= 3;
        if (b >= 1 && p[b - 1] == 0) --b;
      }
      return b;
    }
    end = q;
  }
  return 0;
}

}  // namespace zarvo_media::detail
