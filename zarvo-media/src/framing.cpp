/*
 * Splits a growing encoder byte stream into whole frames, either from a raw Annex B stream or from
 * an IVF stream of AV1 frames. Each reader appends new bytes to its own accumulator and cuts off
 * only the part that is complete. AnnexBReader passes the complete prefix, joined to its pending_
 * bytes, to nal::assemble_with_leftover and keeps the unfinished picture for the next feed.
 * IvfReader strips the header once and then takes whole size-prefixed frames, which av1_keyframe
 * marks.
 */
#include <cstring>

#include "annexb.hpp"
#include "zarvo_media/encode.hpp"

namespace zarvo_media::encode {

// Cuts buf at the last start code that has at least one byte after it; a four-byte start code is
// cut before its first zero. For 00 00 01 AA 00 00 00 01 BB, begin is 4, so the head is the first
// four bytes and buf keeps 00 00 00 01 BB. Gives none when no such start code exists or it sits at
// offset 0.
std::optional<std::vector<std::uint8_t>> take_complete_annex_b(std::vector<std::uint8_t>& buf) {
  const std::size_t n = buf.size();
  if (n < 4) return std::nullopt;
  const std::uint8_t* d = buf.data();
  // The last 01 byte with a byte after it and two zeros before it.
  std::size_t end = n - 1;  // search [2, end)
  std::size_t begin = 0;
  bool found = false;
  while (end > 2) {
    const void* hit = ::memrchr(d + 2, 1, end - 2);
    if (hit == nullptr) break;
    const std::size_t q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
    if (d[q - 1] == 0 && d[q - 2] == 0) {
      begin = (q >= 3 && d[q - 3] == 0) ? q - 3 : q - 2;
      found = true;
      break;
    }
    // A 01 byte not preceded by two zeros narrows the search to the bytes before it.
    end = q;
  }
  if (!found || begin == 0) return std::nullopt;
  // Keep the (usually short) tail in a new buffer and hand the head out in
  // the old one, so the head is not copied.
  std::vector<std::uint8_t> tail(buf.begin() + static_cast<std::ptrdiff_t>(begin), buf.end());
  buf.resize(begin);
  std::vector<std::uint8_t> head = std::move(buf);
  buf = std::move(tail);
  return head;
}

namespace {

std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Walks the frame's units: each has a header byte, an optional extension byte and, when flagged, a
// base-128 size of at most eight bytes. A unit of type 1 makes the frame key. So does a type 3 or
// 6 unit whose first payload byte has its top bit clear and frame type 0 or 3. A frame with no
// type 3 or 6 unit also counts as key.
bool av1_keyframe(std::span<const std::uint8_t> d) {
  bool key = false;
  bool frame_header_seen = false;
  std::size_t pos = 0;
  while (pos < d.size()) {
    const std::uint8_t h = d[pos++];
    const int type = (h >> 3) & 15;
    const bool extension = (h & 4) != 0;
    const bool has_size = (h & 2) != 0;
    if (extension) {
      ++pos;
      if (pos >= d.size()) break;
    }
    std::size_t payload_begin;
    std::size_t payload_end;
    bool last;
    if (has_size) {
      if (pos >= d.size()) break;
      std::uint64_t size = 0;
      bool complete = false;
      for (int i = 0; i < 8 && pos < d.size(); ++i) {
        const std::uint8_t b = d[pos++];
        size |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
          complete = true;
          break;
        }
      }
      if (!complete) break;
      payload_begin = pos;
      const std::uint64_t room = d.size() - pos;
      last = size > room;
      payload_end = last ? d.size() : pos + static_cast<std::size_t>(size);
    } else {
      payload_begin = pos;
      payload_end = d.size();
      last = true;
    }
    if (type == 1) key = true;
    if (type == 3 || type == 6) {
      frame_header_seen = true;
      if (payload_begin < payload_end) {
        const std::uint8_t b = d[payload_begin];
        const int frame_type = (b >> 5) & 3;
        if ((b & 0x80) == 0 && (frame_type == 0 || frame_type == 3)) key = true;
      }
    }
    if (last) break;
    pos = payload_end;
  }
  return key || !frame_header_seen;
}

std::vector<nal::AccessUnit> take_ivf_frames(std::vector<std::uint8_t>& buf, bool& header_skipped) {
  std::vector<nal::AccessUnit> out;
  std::size_t pos = 0;
  if (!header_skipped) {
    if (buf.size() < 32) return out;
    pos = 32;
    header_skipped = true;
  }
  // Each frame has a 12-byte header whose first four bytes give the payload size, little-endian. A
  // frame is taken only once all its bytes are present, and the consumed bytes are erased in one
  // step at the end.
  while (buf.size() - pos >= 12) {
    const std::uint64_t size = read_le32(buf.data() + pos);
    if (buf.size() - pos - 12 < size) break;
    const auto* begin = buf.data() + pos + 12;
    nal::AccessUnit frame;
    frame.data.assign(begin, begin + size);
    frame.keyframe = av1_keyframe(frame.data);
    out.push_back(std::move(frame));
    pos += 12 + static_cast<std::size_t>(size);
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

std::vector<nal::AccessUnit> AnnexBReader::feed(std::span<const std::uint8_t> bytes) {
  acc_.insert(acc_.end(), bytes.begin(), bytes.end());
  auto head = take_complete_annex_b(acc_);
  if (!head) return {};
  if (pending_.empty()) {
    pending_ = std::move(*head);
  } else {
    pending_.insert(pending_.end(), head->begin(), head->end());
  }
  nal::Assembled a = nal::assemble_with_leftover(pending_, codec_);
  pending_ = std::move(a.leftover);
  std::erase_if(a.units, [](const nal::AccessUnit& u) { return u.data.empty(); });
  return std::move(a.units);
}

std::vector<nal::AccessUnit> IvfReader::feed(std::span<const std::uint8_t> bytes) {
  acc_.insert(acc_.end(), bytes.begin(), bytes.end());
  return take_ivf_frames(acc_, header_skipped_);
}

}  // namespace zarvo_media::encode
