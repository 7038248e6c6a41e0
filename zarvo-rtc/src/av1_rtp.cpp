#include "zarvo_rtc/av1_rtp.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace zarvo_rtc::av1_rtp {
namespace {

std::unexpected<Error> malformed(std::string text) { return std::unexpected(Error{Error::Malformed{std::move(text)}}); }

// One OBU as it goes out: its header with the size-field flag cleared, then
// its payload.
struct Obu {
  std::uint8_t header[2] = {0, 0};
  std::size_t header_size = 1;
  std::span<const std::uint8_t> payload;

  std::size_t size() const { return header_size + payload.size(); }
  // Copies bytes [from, from + n) of the element to `out`.
  void copy(std::size_t from, std::size_t n, std::uint8_t* out) const {
    while (n > 0 && from < header_size) {
      *out++ = header[from++];
      --n;
    }
    if (n > 0) std::memcpy(out, payload.data() + (from - header_size), n);
  }
};

std::size_t leb128_size(std::size_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::uint8_t* write_leb128(std::uint8_t* out, std::size_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value) byte |= 0x80;
    *out++ = byte;
  } while (value);
  return out;
}

std::expected<std::vector<Obu>, Error> parse_obus(std::span<const std::uint8_t> tu, bool& sequence_header) {
  std::vector<Obu> obus;
  std::size_t at = 0;
  while (at < tu.size()) {
    const std::size_t start = at;
    const std::uint8_t h = tu[at++];
    if (h & 0x80) return malformed(fmt::format("obu at byte {} has its forbidden bit set", start));
    const std::uint8_t type = (h >> 3) & 0x0F;
    const bool extension = (h & 0x04) != 0;
    const bool has_size = (h & 0x02) != 0;
    Obu obu;
    obu.header[0] = static_cast<std::uint8_t>(h & ~0x02);
    if (extension) {
      if (at >= tu.size()) return malformed(fmt::format("obu at byte {} runs past the end", start));
      obu.header[1] = tu[at++];
      obu.header_size = 2;
    }
    std::size_t size = tu.size() - at;
    if (has_size) {
      std::uint64_t value = 0;
      std::size_t i = 0;
      for (;; ++i) {
        if (i == 8) return malformed(fmt::format("obu at byte {} has a size field over 8 bytes", start));
        if (at >= tu.size()) return malformed(fmt::format("obu at byte {} runs past the end", start));
        const std::uint8_t byte = tu[at++];
        value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
        if (!(byte & 0x80)) break;
      }
      if (value > tu.size() - at) {
        return malformed(fmt::format("obu at byte {} runs past the end", start));
      }
      size = static_cast<std::size_t>(value);
    }
    obu.payload = tu.subspan(at, size);
    at += size;
    if (type == OBU_TEMPORAL_DELIMITER || type == OBU_TILE_LIST || type == OBU_PADDING) continue;
    if (type == OBU_SEQUENCE_HEADER) sequence_header = true;
    obus.push_back(obu);
  }
  return obus;
}

// A piece of one element in one packet.
struct Piece {
  std::size_t obu;
  std::size_t from;
  std::size_t size;
};

// One packet: its aggregation header and its pieces, a run of the flat piece list.
struct Packet {
  std::uint8_t header = 0;
  std::size_t first = 0;
  std::size_t count = 0;
  // Bytes of all but the last piece with their length fields.
  std::size_t prefix = 1;
  std::size_t last_size = 0;

  void add(std::size_t size) {
    if (count > 0) prefix += last_size + leb128_size(last_size);
    last_size = size;
    ++count;
  }
  // The packet's size as written: the last element carries a length field too
  // when there are more than three.
  std::size_t bytes() const {
    if (count == 0) return 1;
    return prefix + last_size + (count > 3 ? leb128_size(last_size) : 0);
  }
  // The largest piece of at most `want` bytes that still fits, 0 when none does.
  std::size_t fitting(std::size_t want, std::size_t limit) const {
    const std::size_t used = count == 0 ? 1 : prefix + last_size + leb128_size(last_size);
    if (used >= limit) return 0;
    const std::size_t room = limit - used;
    if (count + 1 <= 3) return std::min(want, room);
    // A fourth element makes every element carry its length.
    std::size_t n = std::min(want, room);
    while (n > 0 && n + leb128_size(n) > room) --n;
    return n;
  }
};

}  // namespace

std::expected<rtp::Payloads, Error> packetize_av1(std::span<const std::uint8_t> temporal_unit, std::size_t mtu) {
  bool sequence_header = false;
  auto obus = parse_obus(temporal_unit, sequence_header);
  if (!obus) return std::unexpected(obus.error());
  const std::size_t limit = std::max(mtu, rtp::MIN_PAYLOAD_MTU);

  // Lay out the packets.
  std::vector<Piece> pieces;
  std::vector<Packet> packets(1);
  const Packet empty;
  for (std::size_t i = 0; i < obus->size(); ++i) {
    const std::size_t size = (*obus)[i].size();
    std::size_t from = 0;
    while (from < size) {
      Packet& p = packets.back();
      const std::size_t left = size - from;
      std::size_t n = p.fitting(left, limit);
      // An element that would fit a packet of its own is not cut just to
      // fill the end of this one.
      if (n < left && p.count > 0 && empty.fitting(left, limit) == left) n = 0;
      if (n == 0) {
        packets.push_back(Packet{.first = pieces.size()});
        continue;
      }
      pieces.push_back({i, from, n});
      p.add(n);
      if (from > 0 && p.count == 1) p.header |= Z_CONTINUATION;
      from += n;
      if (from < size) {
        p.header |= Y_CONTINUED;
        packets.push_back(Packet{.first = pieces.size()});
      }
    }
  }
  if (packets.back().count == 0) packets.pop_back();
  if (packets.empty()) return rtp::Payloads{};
  if (sequence_header) packets.front().header |= N_NEW_SEQUENCE;

  // Write them into one buffer that every payload keeps alive.
  std::size_t total = 0;
  for (auto& p : packets) {
    if (p.count <= 3) p.header |= static_cast<std::uint8_t>(p.count << W_SHIFT);
    total += p.bytes();
  }
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(total);
  std::vector<rtp::Payload> out;
  out.reserve(packets.size());
  std::uint8_t* w = buffer.get();
  for (const auto& p : packets) {
    std::uint8_t* begin = w;
    *w++ = p.header;
    for (std::size_t k = 0; k < p.count; ++k) {
      const Piece& piece = pieces[p.first + k];
      if (k + 1 < p.count || p.count > 3) w = write_leb128(w, piece.size);
      (*obus)[piece.obu].copy(piece.from, piece.size, w);
      w += piece.size;
    }
    out.push_back(rtp::Payload{std::span<const std::uint8_t>(begin, static_cast<std::size_t>(w - begin)), false});
  }
  out.back().marker = true;
  return rtp::Payloads(std::move(buffer), std::move(out));
}

}  // namespace zarvo_rtc::av1_rtp
