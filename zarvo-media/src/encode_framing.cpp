#include "zarvo_media/encode/framing.hpp"

#include <cstring>

#include "group.hpp"
#include "zarvo_media/start_code.hpp"

namespace zarvo_media::encode {
namespace {

// Where the completed head of an accumulation buffer ends: the beginning of
// the last start code that has a byte after it, moved back over start codes
// that directly precede it (empty NAL units), so that the head never ends in
// a start code cut off from the byte that follows it. 0 when there is no
// such start code beyond position 0. Only start codes whose 01 byte lies at
// or after `from` are looked for (the caller knows there is none before).
std::size_t last_cut(std::span<const std::uint8_t> d, std::size_t from) {
  const std::size_t n = d.size();
  if (n < 4) return 0;
  const std::uint8_t* p = d.data();
  // Search the 01 byte at q in [max(from, 2), n - 1): one byte must follow.
  std::size_t lo = from < 2 ? 2 : from;
  std::size_t end = n - 1;
  while (end > lo) {
    const void* hit = ::memrchr(p + lo, 1, end - lo);
    if (hit == nullptr) return 0;
    const std::size_t q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
    if (p[q - 1] == 0 && p[q - 2] == 0) {
      std::size_t b = (q >= 3 && p[q - 3] == 0) ? q - 3 : q - 2;
      while (b >= 3 && p[b - 1] == 1 && p[b - 2] == 0 && p[b - 3] == 0) {
        b -= 3;
        if (b >= 1 && p[b - 1] == 0) --b;
      }
      return b;
    }
    end = q;
  }
  return 0;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> take_complete_annex_b(std::vector<std::uint8_t>& buf) {
  const std::size_t cut = last_cut(buf, 0);
  if (cut == 0) return std::nullopt;
  // Keep the (usually short) tail in a new buffer and hand the head out in
  // the old one, so the head is not copied.
  std::vector<std::uint8_t> tail(buf.begin() + static_cast<std::ptrdiff_t>(cut), buf.end());
  buf.resize(cut);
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

// The reader does what take_complete_annex_b and assemble_with_leftover do
// over a pending buffer, without moving bytes between buffers: its one
// buffer holds everything not yet emitted, `cut` marks where the
// accumulation buffer of those functions begins (the last start code cut
// at), and the grouping state carries over instead of being rebuilt from the
// leftover. Each call looks only at the bytes it was given (plus the few
// bytes of a start code that straddles two reads, and the first bytes of the
// tail while a picture is open).
struct AnnexBReader::State {
  explicit State(probe::VideoCodec codec) : group(codec) {}
  std::vector<std::uint8_t> buf;
  std::size_t cut = 0;       // start of the bytes not yet cut off as a head
  std::size_t searched = 0;  // no start code with a byte after it ends before this
  detail::Grouper group;
};

AnnexBReader::AnnexBReader(probe::VideoCodec codec) : s_(std::make_unique<State>(codec)) {}
AnnexBReader::~AnnexBReader() = default;
AnnexBReader::AnnexBReader(AnnexBReader&&) noexcept = default;
AnnexBReader& AnnexBReader::operator=(AnnexBReader&&) noexcept = default;

std::vector<nal::AccessUnit> AnnexBReader::feed(std::span<const std::uint8_t> bytes) {
  State& s = *s_;
  // Drop what was emitted once it is at least half the buffer.
  const std::size_t keep = s.group.first_offset(s.cut) < s.cut ? s.group.first_offset(s.cut) : s.cut;
  if (keep > 0 && keep * 2 >= s.buf.size()) {
    s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(keep));
    s.group.rebase(keep);
    s.cut -= keep;
    s.searched = s.searched > keep ? s.searched - keep : 0;
  }
  s.buf.insert(s.buf.end(), bytes.begin(), bytes.end());

  std::vector<nal::AccessUnit> out;
  const auto acc = std::span<const std::uint8_t>(s.buf).subspan(s.cut);
  // A new start code needs its 01 byte and the byte after it among the new bytes.
  const std::size_t from = s.searched > s.cut + 1 ? s.searched - 1 - s.cut : 0;
  s.searched = s.buf.size();
  const std::size_t cut = last_cut(acc, from);
  const std::uint8_t* base = s.buf.data();
  if (cut > 0) {
    start_code::for_each_nal(acc.first(cut), [&](std::span<const std::uint8_t> nal) {
      s.group.add(base, static_cast<std::size_t>(nal.data() - base), nal.size(), out);
    });
    s.cut += cut;
  }
  // The tail may have grown enough to tell how the open picture ends, even
  // when no new start code arrived.
  s.group.look_ahead(base, std::span<const std::uint8_t>(s.buf).subspan(s.cut), out);
  std::erase_if(out, [](const nal::AccessUnit& u) { return u.data.empty(); });
  return out;
}

std::vector<nal::AccessUnit> IvfReader::feed(std::span<const std::uint8_t> bytes) {
  acc_.insert(acc_.end(), bytes.begin(), bytes.end());
  return take_ivf_frames(acc_, header_skipped_);
}

}  // namespace zarvo_media::encode
