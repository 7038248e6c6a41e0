#include "start_code.hpp"

#include <bit>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvo_rtc::hevc_rtp::detail {
namespace {

// Finding start codes. Two zero bytes in a row are rare in encoded video
// (emulation prevention breaks them up everywhere but at start codes), so the
// scans OR each byte with its successor and look for a zero result a whole
// block at a time; only a block that has one is looked at closely. Each scan
// looks for the first q in [q, last] where bytes q, q+1, q+2 are 00 00 01,
// covers whole blocks only, reads no byte after last + 2, and leaves q at the
// first position it did not clear.

// The first start code among the positions q + i whose bit i is set in
// `pairs` (bytes q+i and q+i+1 are zero), or kNoStartCode.
inline std::size_t first_start_code_in(const std::uint8_t* d, std::size_t q, std::uint64_t pairs) {
  while (pairs != 0) {
    const std::size_t at = q + static_cast<std::size_t>(std::countr_zero(pairs));
    if (d[at + 2] == 1) {
      return at;
    }
    pairs &= pairs - 1;
  }
  return kNoStartCode;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t scan_avx2(const std::uint8_t* d, std::size_t& q,
                                                      std::size_t last) {
  const __m256i zero = _mm256_setzero_si256();
  // Block q..q+127 reads bytes up to q + 128 and checks thirds up to q + 129.
  while (q + 127 <= last) {
    // Zero byte i of pk: bytes q+32k+i and the one after it are both zero.
#define ZARVO_PAIRS32(at)                                                   \
  _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), \
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>((at) + 1)))
    const __m256i p0 = ZARVO_PAIRS32(d + q);
    const __m256i p1 = ZARVO_PAIRS32(d + q + 32);
    const __m256i p2 = ZARVO_PAIRS32(d + q + 64);
    const __m256i p3 = ZARVO_PAIRS32(d + q + 96);
#undef ZARVO_PAIRS32
    const __m256i low = _mm256_min_epu8(_mm256_min_epu8(p0, p1), _mm256_min_epu8(p2, p3));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, zero)) != 0) [[unlikely]] {
      const auto mask = [](std::uint32_t m) -> std::uint64_t { return m; };
      const std::uint64_t lo =
          mask(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(p0, zero)))) |
          mask(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(p1, zero)))) << 32;
      const std::uint64_t hi =
          mask(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(p2, zero)))) |
          mask(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(p3, zero)))) << 32;
      if (const std::size_t at = first_start_code_in(d, q, lo); at != kNoStartCode) {
        return at;
      }
      if (const std::size_t at = first_start_code_in(d, q + 64, hi); at != kNoStartCode) {
        return at;
      }
    }
    q += 128;
  }
  return kNoStartCode;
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
  const __m128i zero = _mm_setzero_si128();
  // Block q..q+63 reads bytes up to q + 64 and checks thirds up to q + 65.
  while (q + 63 <= last) {
#define ZARVO_PAIRS16(at)                                             \
  _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), \
               _mm_loadu_si128(reinterpret_cast<const __m128i*>((at) + 1)))
    const __m128i p0 = ZARVO_PAIRS16(d + q);
    const __m128i p1 = ZARVO_PAIRS16(d + q + 16);
    const __m128i p2 = ZARVO_PAIRS16(d + q + 32);
    const __m128i p3 = ZARVO_PAIRS16(d + q + 48);
#undef ZARVO_PAIRS16
    const __m128i low = _mm_min_epu8(_mm_min_epu8(p0, p1), _mm_min_epu8(p2, p3));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero)) != 0) [[unlikely]] {
      const auto mask = [&](__m128i p) -> std::uint64_t {
        return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(p, zero)));
      };
      const std::uint64_t pairs = mask(p0) | mask(p1) << 16 | mask(p2) << 32 | mask(p3) << 48;
      if (const std::size_t at = first_start_code_in(d, q, pairs); at != kNoStartCode) {
        return at;
      }
    }
    q += 64;
  }
  return kNoStartCode;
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

std::size_t find_start_code(Scan scan, const std::uint8_t* d, std::size_t from, std::size_t last) {
  std::size_t q = from;
  switch (scan) {
#if defined(__x86_64__)
    case Scan::Avx2:
      if (const std::size_t at = scan_avx2(d, q, last); at != kNoStartCode) {
        return at;
      }
      [[fallthrough]];
#endif
#if defined(__SSE2__)
    case Scan::Sse2:
      if (const std::size_t at = scan_sse2(d, q, last); at != kNoStartCode) {
        return at;
      }
      [[fallthrough]];
#endif
    default:
      break;
  }
  for (; q <= last; ++q) {
    if (d[q] == 0 && d[q + 1] == 0 && d[q + 2] == 1) {
      return q;
    }
  }
  return kNoStartCode;
}

}  // namespace zarvo_rtc::hevc_rtp::detail
