#include "zarvo_media/nal.hpp"

#include "annexb.hpp"
#include "group.hpp"

namespace zarvo_media::detail {
namespace {

using probe::VideoCodec;

enum class Kind { FirstSlice, FurtherSlice, Delimiter, Other };

struct Class {
  Kind kind;
  bool key;
};

Class classify(const std::uint8_t* nal, std::size_t len, VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: {
      const int type = nal[0] & 0x1f;
      if (type >= 1 && type <= 5) {
        // first_mb_in_slice is 0 when its first bit, right after the header, is 1.
        const bool first = len >= 2 && (nal[1] & 0x80) != 0;
        return {first ? Kind::FirstSlice : Kind::FurtherSlice, type == 5};
      }
      if (type == 9) return {Kind::Delimiter, false};
      return {Kind::Other, false};
    }
    case VideoCodec::Hevc: {
      const int type = (nal[0] >> 1) & 63;
      if (type <= 31) {
        // first_slice_segment_in_pic_flag follows the two-byte header.
        const bool first = len >= 3 && (nal[2] & 0x80) != 0;
        return {first ? Kind::FirstSlice : Kind::FurtherSlice, type >= 19 && type <= 21};
      }
      if (type == 35) return {Kind::Delimiter, false};
      return {Kind::Other, false};
    }
    case VideoCodec::Av1:
      return {Kind::FirstSlice, true};
  }
  return {Kind::Other, false};
}

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

std::vector<std::uint8_t> Grouper::pending_bytes(const std::uint8_t* base) const {
  std::vector<std::uint8_t> out;
  out.reserve(pending_size_);
  for (const auto& r : pending_) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), base + r.off, base + r.off + r.len);
  }
  return out;
}

void Grouper::emit(const std::uint8_t* base, bool key, std::vector<nal::AccessUnit>& out) {
  out.push_back(nal::AccessUnit{pending_bytes(base), key});
  pending_.clear();
  pending_size_ = 0;
  picture_pending_ = false;
  pending_key_ = false;
}

void Grouper::add(const std::uint8_t* base, std::size_t off, std::size_t len, std::vector<nal::AccessUnit>& out) {
  const Class c = classify(base + off, len, codec_);
  switch (c.kind) {
    case Kind::Other:
      pending_.push_back({off, len});
      pending_size_ += 4 + len;
      break;
    case Kind::FurtherSlice:
      pending_.push_back({off, len});
      pending_size_ += 4 + len;
      pending_key_ = pending_key_ || c.key;
      picture_pending_ = true;
      break;
    case Kind::Delimiter:
      if (picture_pending_) emit(base, pending_key_, out);
      break;
    case Kind::FirstSlice:
      if (picture_pending_) emit(base, pending_key_, out);
      pending_.push_back({off, len});
      pending_size_ += 4 + len;
      emit(base, c.key, out);
      break;
  }
}

}  // namespace zarvo_media::detail

namespace zarvo_media::nal {

Assembled assemble_with_leftover(std::span<const std::uint8_t> bytes, probe::VideoCodec codec) {
  Assembled out;
  detail::Grouper g{codec};
  detail::for_each_nal(bytes, [&](std::span<const std::uint8_t> nal) {
    g.add(bytes.data(), static_cast<std::size_t>(nal.data() - bytes.data()), nal.size(), out.units);
  });
  out.leftover = g.pending_bytes(bytes.data());
  return out;
}

}  // namespace zarvo_media::nal
