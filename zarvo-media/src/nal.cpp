#include "zarvo_media/nal.hpp"

#include <cstring>

#include "annexb.hpp"

namespace zarvo_media::nal {
namespace {

using probe::VideoCodec;

enum class Kind { FirstSlice, FurtherSlice, Delimiter, Other };

struct Class {
  Kind kind;
  bool key;
};

Class classify(std::span<const std::uint8_t> nal, VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: {
      const int type = nal[0] & 0x1f;
      if (type >= 1 && type <= 5) {
        const bool first = nal.size() >= 2 && (nal[1] & 0x80) != 0;
        return {first ? Kind::FirstSlice : Kind::FurtherSlice, type == 5};
      }
      if (type == 9) return {Kind::Delimiter, false};
      return {Kind::Other, false};
    }
    case VideoCodec::Hevc: {
      const int type = (nal[0] >> 1) & 63;
      if (type <= 31) {
        const bool first = nal.size() >= 3 && (nal[2] & 0x80) != 0;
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

// The NAL units not yet emitted, kept as spans into the input; written out
// with four-byte start codes when emitted.
class Pending {
 public:
  void add(std::span<const std::uint8_t> nal) {
    nals_.push_back(nal);
    bytes_ += 4 + nal.size();
  }
  bool empty() const { return nals_.empty(); }
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> out(bytes_);
    std::uint8_t* p = out.data();
    for (auto nal : nals_) {
      std::memcpy(p, kStartCode, 4);
      std::memcpy(p + 4, nal.data(), nal.size());
      p += 4 + nal.size();
    }
    nals_.clear();
    bytes_ = 0;
    return out;
  }

 private:
  std::vector<std::span<const std::uint8_t>> nals_;
  std::size_t bytes_ = 0;
};

}  // namespace

Assembled assemble_with_leftover(std::span<const std::uint8_t> bytes, VideoCodec codec) {
  Assembled out;
  Pending pending;
  bool picture_pending = false;
  bool pending_key = false;
  auto emit = [&](bool key) { out.units.push_back(AccessUnit{pending.take(), key}); };

  detail::for_each_nal(bytes, [&](std::span<const std::uint8_t> nal) {
    const Class c = classify(nal, codec);
    switch (c.kind) {
      case Kind::Other:
        pending.add(nal);
        break;
      case Kind::FurtherSlice:
        pending.add(nal);
        pending_key = pending_key || c.key;
        picture_pending = true;
        break;
      case Kind::Delimiter:
        if (picture_pending) {
          emit(pending_key);
          picture_pending = pending_key = false;
        }
        break;
      case Kind::FirstSlice:
        if (picture_pending) {
          emit(pending_key);
          picture_pending = pending_key = false;
        }
        pending.add(nal);
        emit(c.key);
        break;
    }
  });
  if (!pending.empty()) out.leftover = pending.take();
  return out;
}

}  // namespace zarvo_media::nal
