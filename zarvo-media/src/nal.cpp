#include "zarvo_media/nal.hpp"

#include <algorithm>
#include <optional>

#include "group.hpp"
#include "zarvo_media/start_code.hpp"

namespace zarvo_media::detail {
namespace {

using probe::VideoCodec;

enum class Kind { FirstSlice, FurtherSlice, Delimiter, Other };

struct Class {
  Kind kind;
  bool key;
};

// The class of a NAL unit from its leading bytes. `whole`: `nal` is the
// whole unit; otherwise more bytes of it may follow, and a byte that decides
// the class but has not arrived yet gives none.
std::optional<Class> classify(std::span<const std::uint8_t> nal, bool whole, VideoCodec codec) {
  if (nal.empty()) return std::nullopt;
  switch (codec) {
    case VideoCodec::H264: {
      const int type = nal[0] & 0x1f;
      if (type >= 1 && type <= 5) {
        // first_mb_in_slice is 0 when its first bit, right after the header, is 1.
        if (nal.size() < 2 && !whole) return std::nullopt;
        const bool first = nal.size() >= 2 && (nal[1] & 0x80) != 0;
        return Class{first ? Kind::FirstSlice : Kind::FurtherSlice, type == 5};
      }
      if (type == 9) return Class{Kind::Delimiter, false};
      return Class{Kind::Other, false};
    }
    case VideoCodec::Hevc: {
      const int type = (nal[0] >> 1) & 63;
      if (type <= 31) {
        // first_slice_segment_in_pic_flag follows the two-byte header.
        if (nal.size() < 3 && !whole) return std::nullopt;
        const bool first = nal.size() >= 3 && (nal[2] & 0x80) != 0;
        return Class{first ? Kind::FirstSlice : Kind::FurtherSlice, type >= 19 && type <= 21};
      }
      if (type == 35) return Class{Kind::Delimiter, false};
      return Class{Kind::Other, false};
    }
    case VideoCodec::Av1:
      return Class{Kind::FirstSlice, true};
  }
  return Class{Kind::Other, false};
}

constexpr std::uint8_t START_CODE[4] = {0, 0, 0, 1};

// The look-ahead read: a start code, a few empty NAL units and the bytes
// that classify the next NAL unit fit in it many times over.
constexpr std::size_t LOOK_AHEAD = 32;

struct NalHead {
  std::span<const std::uint8_t> bytes;
  bool whole;
};

// The first non-empty NAL unit of `d`, which must begin with a start code:
// all of it when the start code after it is in `d`, else its leading bytes
// that no later byte can cut off (a trailing 00, 00 00, 00 00 00, 00 00 01 or
// 00 00 00 01 may yet become the next start code). None when `d` does not
// begin with a start code or holds no byte of a NAL unit.
std::optional<NalHead> first_nal_head(std::span<const std::uint8_t> d) {
  start_code::Match sc = start_code::next(d, 0);
  if (sc.length == 0 || sc.begin != 0) return std::nullopt;
  while (sc.length != 0) {
    const std::size_t begin = sc.begin + sc.length;
    sc = start_code::next(d, begin);
    if (sc.length == 0) {
      std::size_t end = d.size();
      for (std::size_t k = std::min<std::size_t>(4, end - begin); k > 0; --k) {
        const auto tail = d.subspan(end - k);
        const bool four = std::equal(tail.begin(), tail.end(), START_CODE);
        const bool three = k <= 3 && std::equal(tail.begin(), tail.end(), START_CODE + 1);
        if (four || three) {
          end -= k;
          break;
        }
      }
      return NalHead{d.subspan(begin, end - begin), false};
    }
    if (sc.begin > begin) return NalHead{d.subspan(begin, sc.begin - begin), true};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> Grouper::pending_bytes(const std::uint8_t* base) const {
  std::vector<std::uint8_t> out;
  out.reserve(pending_size_);
  for (const auto& r : pending_) {
    out.insert(out.end(), START_CODE, START_CODE + 4);
    out.insert(out.end(), base + r.off, base + r.off + r.len);
  }
  return out;
}

void Grouper::emit(const std::uint8_t* base, std::vector<nal::AccessUnit>& out) {
  out.push_back(nal::AccessUnit{pending_bytes(base), pending_key_});
  pending_.clear();
  pending_size_ = 0;
  picture_open_ = false;
  pending_key_ = false;
}

void Grouper::add(const std::uint8_t* base, std::size_t off, std::size_t len, std::vector<nal::AccessUnit>& out) {
  const Class c = *classify({base + off, len}, true, codec_);
  switch (c.kind) {
    case Kind::Other:
      // Parameter sets and SEI after a picture's slices open the next picture.
      if (picture_open_) emit(base, out);
      append(off, len);
      break;
    case Kind::Delimiter:
      if (picture_open_) emit(base, out);
      break;
    case Kind::FirstSlice:
      if (picture_open_) emit(base, out);
      [[fallthrough]];
    case Kind::FurtherSlice:
      append(off, len);
      picture_open_ = true;
      pending_key_ = pending_key_ || c.key;
      // No further slice ever follows an AV1 unit.
      if (codec_ == VideoCodec::Av1) emit(base, out);
      break;
  }
}

void Grouper::look_ahead(const std::uint8_t* base, std::span<const std::uint8_t> next,
                         std::vector<nal::AccessUnit>& out) {
  if (!picture_open_) return;
  const auto head = first_nal_head(next.first(std::min(next.size(), LOOK_AHEAD)));
  if (!head) return;
  const auto c = classify(head->bytes, head->whole, codec_);
  if (c && c->kind != Kind::FurtherSlice) emit(base, out);
}

}  // namespace zarvo_media::detail

namespace zarvo_media::nal {

Assembled assemble_with_leftover(std::span<const std::uint8_t> bytes, probe::VideoCodec codec,
                                 std::span<const std::uint8_t> next) {
  Assembled out;
  detail::Grouper g{codec};
  start_code::for_each_nal(bytes, [&](std::span<const std::uint8_t> nal) {
    g.add(bytes.data(), static_cast<std::size_t>(nal.data() - bytes.data()), nal.size(), out.units);
  });
  g.look_ahead(bytes.data(), next, out.units);
  out.leftover = g.pending_bytes(bytes.data());
  return out;
}

}  // namespace zarvo_media::nal
