#include "zarvo_media/start_code.hpp"

#include <bit>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvo_media::start_code {
namespace {

// Finding start codes. The vector scans read two bytes at a time, as 16-bit
// lanes at even offsets from the block start: every start code 00 00 01 at q
// leaves a lane whose first byte is 0 and whose second is 0 or 1 (the lane at
// q when q is even, the lane at q + 1, holding 00 01, when q is odd). One mask
// and one compare find such lanes, which are rare in encoded video
// (emulation prevention breaks up 00 00 everywhere but at start codes); only
// the two places a flagged lane stands for are then checked byte by byte.
// A scan covers whole blocks and leaves q at the first position it did not
// clear; the last position of the last block is cleared only by the caller.

// Bytes d[q], d[q+1], d[q+2] are 00 00 01.
inline bool start_code_at(const std::uint8_t* d, std::size_t q) {
  return d[q] == 0 && d[q + 1] == 0 && d[q + 2] == 1;
}

// The first start code that a flagged lane at p + 2i stands for, taking lanes
// i in order from the bits of `lanes` (two bits per lane, as from a byte
// mask), at or after `from`; or npos.
inline std::size_t first_in_lanes(const std::uint8_t* d, std::size_t p, std::uint64_t lanes,
                                  std::size_t from) {
  while (lanes != 0) {
    const std::size_t at = p + static_cast<std::size_t>(std::countr_zero(lanes));
    if (at > from && start_code_at(d, at - 1)) {
      return at - 1;
    }
    if (start_code_at(d, at)) {
      return at;
    }
    lanes &= lanes - 1;
    lanes &= lanes - 1;
  }
  return npos;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t scan_avx2(const std::uint8_t* d, std::size_t& q,
                                                      std::size_t last) {
  const std::size_t from = q;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i keep = _mm256_set1_epi16(static_cast<short>(0xFEFF));  // lane's second byte: 0 or 1
  // Block q..q+127 reads bytes up to q + 127 and checks bytes up to q + 128.
  while (q + 127 <= last) {
#define ZARVO_LANES32(at)                                                                    \
  _mm256_cmpeq_epi16(                                                                        \
      _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), keep), zero)
    const __m256i c0 = ZARVO_LANES32(d + q);
    const __m256i c1 = ZARVO_LANES32(d + q + 32);
    const __m256i c2 = ZARVO_LANES32(d + q + 64);
    const __m256i c3 = ZARVO_LANES32(d + q + 96);
#undef ZARVO_LANES32
    const __m256i any = _mm256_or_si256(_mm256_or_si256(c0, c1), _mm256_or_si256(c2, c3));
    if (!_mm256_testz_si256(any, any)) [[unlikely]] {
#define ZARVO_BITS(c) static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(c)))
      const std::uint64_t low = ZARVO_BITS(c0) | ZARVO_BITS(c1) << 32;
      const std::uint64_t high = ZARVO_BITS(c2) | ZARVO_BITS(c3) << 32;
#undef ZARVO_BITS
      if (const std::size_t at = first_in_lanes(d, q, low, from); at != npos) {
        return at;
      }
      if (const std::size_t at = first_in_lanes(d, q + 64, high, from); at != npos) {
        return at;
      }
    }
    q += 128;
  }
  return npos;
}

bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

#if defined(__SSE2__)
std::size_t scan_sse2(const std::uint8_t* d, std::size_t& q, std::size_t last) {
  const std::size_t from = q;
  const __m128i zero = _mm_setzero_si128();
  const __m128i keep = _mm_set1_epi16(static_cast<short>(0xFEFF));
  // Block q..q+63 reads bytes up to q + 63 and checks bytes up to q + 64.
  while (q + 63 <= last) {
#define ZARVO_LANES16(at) \
  _mm_cmpeq_epi16(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), keep), zero)
    const __m128i c0 = ZARVO_LANES16(d + q);
    const __m128i c1 = ZARVO_LANES16(d + q + 16);
    const __m128i c2 = ZARVO_LANES16(d + q + 32);
    const __m128i c3 = ZARVO_LANES16(d + q + 48);
#undef ZARVO_LANES16
    const __m128i any = _mm_or_si128(_mm_or_si128(c0, c1), _mm_or_si128(c2, c3));
    if (_mm_movemask_epi8(any) != 0) [[unlikely]] {
      const auto bits = [](__m128i c) {
        return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(c)));
      };
      const std::uint64_t lanes = bits(c0) | bits(c1) << 16 | bits(c2) << 32 | bits(c3) << 48;
      if (const std::size_t at = first_in_lanes(d, q, lanes, from); at != npos) {
        return at;
      }
    }
    q += 64;
  }
  return npos;
}
#endif

}  // namespace

std::span<const Scan> available_scans() {
  static const auto scans = [] {
    std::vector<Scan> out;
#if defined(__x86_64__)
    if (has_avx2()) {
      out.push_back(Scan::Avx2);
    }
#endif
#if defined(__SSE2__)
    out.push_back(Scan::Sse2);
#endif
    out.push_back(Scan::Bytewise);
    return out;
  }();
  return scans;
}

std::size_t find(Scan scan, std::span<const std::uint8_t> bytes, std::size_t from) {
  if (bytes.size() < 3 || from > bytes.size() - 3) {
    return npos;
  }
  const std::uint8_t* d = bytes.data();
  const std::size_t last = bytes.size() - 3;  // the last place a start code can begin
  std::size_t q = from;
  // A start code at the last position of a scanned block shows only in the
  // next block's first lane; go back one so that the next scan or the bytewise
  // tail sees it.
  const auto step_back = [&] {
    if (q > from) {
      --q;
    }
  };
  switch (scan) {
#if defined(__x86_64__)
    case Scan::Avx2:
      if (const std::size_t at = scan_avx2(d, q, last); at != npos) {
        return at;
      }
      step_back();
      [[fallthrough]];
#endif
#if defined(__SSE2__)
    case Scan::Sse2:
      if (const std::size_t at = scan_sse2(d, q, last); at != npos) {
        return at;
      }
      step_back();
      [[fallthrough]];
#endif
    default:
      break;
  }
  for (; q <= last; ++q) {
    if (start_code_at(d, q)) {
      return q;
    }
  }
  return npos;
}

std::size_t find(std::span<const std::uint8_t> d, std::size_t from) {
  static const Scan best = available_scans().front();
  return find(best, d, from);
}

}  // namespace zarvo_media::start_code
