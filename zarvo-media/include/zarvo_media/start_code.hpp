#pragma once
// Finding Annex-B start codes (00 00 01) fast, and cutting Annex-B bytes into
// NAL units: the inner loop of the framing reader and of the packetizers.
#include <cstddef>
#include <cstdint>
#include <span>

namespace zarvo_media::start_code {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Ways to scan; each gives the same answers.
enum class Scan { Avx2, Sse2, Bytewise };

// The scans this machine can run, fastest first; Bytewise is always last.
std::span<const Scan> available_scans();

// The first q >= from where bytes q, q+1, q+2 of `d` are 00 00 01, or npos.
// Reads no byte outside `d`.
std::size_t find(Scan scan, std::span<const std::uint8_t> d, std::size_t from);

// The same with the fastest scan this machine can run.
std::size_t find(std::span<const std::uint8_t> d, std::size_t from);

// A start code: where it begins and how long it is (3 or 4 bytes).
struct Match {
  std::size_t begin;
  std::size_t length;
};

// The first start code at or after `from` that has at least one byte after
// it (a start code that ends the input is not recognised); {d.size(), 0}
// when there is none. A zero byte right before 00 00 01 (and not before
// `from`) makes it a four-byte start code.
inline Match next(std::span<const std::uint8_t> d, std::size_t from) {
  const std::size_t i = d.empty() ? npos : find(d.first(d.size() - 1), from);
  if (i == npos) return {d.size(), 0};
  if (i > from && d[i - 1] == 0) return {i - 1, 4};
  return {i, 3};
}

// Calls f(nal) for every non-empty NAL unit, in order: the bytes after one
// start code (see `next`) up to the next one, whose leading zero when it is
// four bytes long belongs to neither unit, or up to the end of `d`. Bytes
// before the first start code are skipped.
template <typename F>
void for_each_nal(std::span<const std::uint8_t> d, F&& f) {
  Match sc = next(d, 0);
  while (sc.begin < d.size()) {
    const std::size_t begin = sc.begin + sc.length;
    sc = next(d, begin);
    if (sc.begin > begin) f(d.subspan(begin, sc.begin - begin));
  }
}

}  // namespace zarvo_media::start_code
