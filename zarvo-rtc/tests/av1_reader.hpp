#pragma once
// The receiving side of the AV1 RTP payload format, written plainly for the
// packetizer's tests and fuzz target: what OBUs a temporal unit sends, and
// what OBUs a receiver reads back from the payloads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarvo_rtc/av1_rtp.hpp"

namespace zarvo_rtc::av1_rtp::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::optional<std::uint64_t> read_leb128(std::span<const std::uint8_t> d, std::size_t& at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= d.size()) return std::nullopt;
    const std::uint8_t b = d[at++];
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

// The OBUs of a low-overhead temporal unit as they are sent (size flag clear,
// no size field, delimiters, tile lists and padding left out); none when the
// unit is malformed.
inline std::optional<std::vector<Bytes>> sent_obus(std::span<const std::uint8_t> tu) {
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
      const auto v = read_leb128(tu, at);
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

// A receiver's view of the payloads: the OBUs they carry, or the first
// violation of the payload format.
inline std::expected<std::vector<Bytes>, std::string> received_obus(const rtp::Payloads& payloads) {
  std::vector<Bytes> out;
  std::optional<Bytes> partial;
  for (const auto& p : payloads) {
    const auto b = p.bytes;
    if (b.empty()) return std::unexpected("empty payload");
    const bool z = b[0] & Z_CONTINUATION;
    const bool y = b[0] & Y_CONTINUED;
    const unsigned w = (b[0] >> W_SHIFT) & 0x03;
    if (b[0] & 0x07) return std::unexpected("reserved bits set");
    if (z != partial.has_value()) return std::unexpected("Z does not match the packet before");
    std::vector<Bytes> elements;
    std::size_t at = 1;
    while (at < b.size()) {
      std::size_t len = b.size() - at;
      const bool last_without_length = w != 0 && elements.size() + 1 == w;
      if (!last_without_length) {
        const auto v = read_leb128(b, at);
        if (!v) return std::unexpected("bad element length");
        if (*v > b.size() - at) return std::unexpected("element past the end");
        len = static_cast<std::size_t>(*v);
      }
      elements.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
      if (last_without_length) break;
    }
    if (at != b.size()) return std::unexpected("bytes after the last element");
    if (w != 0 && elements.size() != w) return std::unexpected("W does not count the elements");
    if (elements.empty()) return std::unexpected("packet without elements");
    for (std::size_t i = 0; i < elements.size(); ++i) {
      Bytes e = elements[i];
      if (i == 0 && z) e.insert(e.begin(), partial->begin(), partial->end());
      partial.reset();
      if (i + 1 == elements.size() && y) {
        partial = e;
      } else {
        out.push_back(e);
      }
    }
  }
  if (partial) return std::unexpected("last packet leaves an OBU unfinished");
  return out;
}

}  // namespace zarvo_rtc::av1_rtp::testing
