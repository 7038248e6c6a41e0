// Fuzzes packetize_av1: the first two input bytes choose the mtu, the rest is
// the temporal unit. Whatever it accepts must come back, read the way a
// receiver reads the payload format, as exactly the OBUs of the unit that are
// sent (temporal delimiters, tile lists and padding left out), in payloads
// within the size limit, with the marker on the last only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "zarvo_rtc/av1_rtp.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace zarvo_rtc::av1_rtp;

std::optional<std::uint64_t> leb128(std::span<const std::uint8_t> d, std::size_t& at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= d.size()) return std::nullopt;
    const std::uint8_t b = d[at++];
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

// The OBUs the unit sends, as sent (size flag clear, no size field); none if malformed.
std::optional<std::vector<Bytes>> sent_obus(std::span<const std::uint8_t> tu) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (at < tu.size()) {
    const std::uint8_t h = tu[at++];
    if (h & 0x80) return std::nullopt;
    Bytes obu{static_cast<std::uint8_t>(h & ~0x02)};
    if (h & 0x04) {
      if (at >= tu.size()) return std::nullopt;
      obu.push_back(tu[at++]);
    }
    std::size_t size = tu.size() - at;
    if (h & 0x02) {
      const auto v = leb128(tu, at);
      if (!v || *v > tu.size() - at) return std::nullopt;
      size = static_cast<std::size_t>(*v);
    }
    obu.insert(obu.end(), tu.begin() + static_cast<std::ptrdiff_t>(at), tu.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    const unsigned type = (h >> 3) & 0x0F;
    if (type != OBU_TEMPORAL_DELIMITER && type != OBU_TILE_LIST && type != OBU_PADDING) out.push_back(obu);
  }
  return out;
}

std::optional<std::vector<Bytes>> received_obus(const RtpPayloads& payloads) {
  std::vector<Bytes> out;
  std::optional<Bytes> partial;
  for (const auto& p : payloads) {
    const auto b = p.bytes;
    if (b.empty()) return std::nullopt;
    const bool z = b[0] & Z_CONTINUATION;
    const bool y = b[0] & Y_CONTINUED;
    const unsigned w = (b[0] >> W_SHIFT) & 0x03;
    if (z != partial.has_value()) return std::nullopt;
    std::vector<Bytes> elements;
    std::size_t at = 1;
    while (at < b.size()) {
      std::size_t len = b.size() - at;
      const bool last = w != 0 && elements.size() + 1 == w;
      if (!last) {
        const auto v = leb128(b, at);
        if (!v || *v > b.size() - at) return std::nullopt;
        len = static_cast<std::size_t>(*v);
      }
      elements.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
      if (last) break;
    }
    if (elements.empty() || at != b.size() || (w != 0 && elements.size() != w)) return std::nullopt;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      Bytes e = elements[i];
      if (i == 0 && z) {
        e.insert(e.begin(), partial->begin(), partial->end());
      }
      partial.reset();
      if (i + 1 == elements.size() && y) {
        partial = e;
      } else {
        out.push_back(e);
      }
    }
  }
  if (partial) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t mtu = std::size_t{data[0]} << 8 | data[1];
  const std::span<const std::uint8_t> tu(data + 2, size - 2);
  const auto payloads = packetize_av1(tu, mtu);
  const auto expected = sent_obus(tu);
  if (!payloads) {
    if (expected || payloads.error().text().empty()) std::abort();
    return 0;
  }
  if (!expected) std::abort();
  const std::size_t limit = mtu < 16 ? 16 : mtu;
  for (std::size_t i = 0; i < payloads->size(); ++i) {
    if ((*payloads)[i].bytes.size() > limit || (*payloads)[i].marker != (i + 1 == payloads->size())) std::abort();
  }
  const auto got = received_obus(*payloads);
  if (!got || *got != *expected) std::abort();
  return 0;
}
