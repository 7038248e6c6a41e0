#pragma once
// Finding Annex-B start codes (00 00 01) fast: the packetizer's inner loop.
#include <cstddef>
#include <cstdint>
#include <span>

namespace zarvo_rtc::hevc_rtp::detail {

inline constexpr std::size_t kNoStartCode = static_cast<std::size_t>(-1);

// Ways to scan; each gives the same answers.
enum class Scan { Avx2, Sse2, Bytewise };

// The scans this machine can run, fastest first; Bytewise is always last.
std::span<const Scan> available_scans();

// The first q in [from, last] where bytes q, q+1, q+2 are 00 00 01, or
// kNoStartCode. Reads no byte after last + 2: the caller guarantees those exist.
std::size_t find_start_code(Scan scan, const std::uint8_t* d, std::size_t from, std::size_t last);

}  // namespace zarvo_rtc::hevc_rtp::detail
