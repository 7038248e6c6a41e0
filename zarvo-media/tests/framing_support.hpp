#pragma once
// The output reader's steps written out with the pure framing functions, as
// a reference for encode::AnnexBReader: after every read, take the completed
// head of the accumulation buffer, append it to the pending bytes, cut those
// into access units with the rest of the accumulation buffer as look-ahead,
// and keep the leftover as the new pending bytes.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "zarvo_media/encode/framing.hpp"
#include "zarvo_media/nal.hpp"

namespace zarvo_media::testing {

class StepwiseAnnexB {
 public:
  explicit StepwiseAnnexB(probe::VideoCodec codec) : codec_(codec) {}

  std::vector<nal::AccessUnit> feed(std::span<const std::uint8_t> bytes) {
    acc_.insert(acc_.end(), bytes.begin(), bytes.end());
    auto head = encode::take_complete_annex_b(acc_);
    if (head) pending_.insert(pending_.end(), head->begin(), head->end());
    // Without a new head, the grown tail may still end the open picture.
    nal::Assembled a = nal::assemble_with_leftover(pending_, codec_, acc_);
    pending_ = std::move(a.leftover);
    std::vector<nal::AccessUnit> out;
    for (auto& u : a.units) {
      if (!u.data.empty()) out.push_back(std::move(u));
    }
    return out;
  }

 private:
  probe::VideoCodec codec_;
  std::vector<std::uint8_t> acc_;
  std::vector<std::uint8_t> pending_;
};

// After a read: how many bytes were fed so far, and how many units had come
// out by then.
struct Moment {
  std::size_t fed;
  std::size_t units;
  friend bool operator==(const Moment&, const Moment&) = default;
};

// Feeds `data` to a reader in reads of the given sizes (cycled; 0 counts as
// 1; no sizes: one read) and collects what comes out; `moments`, when given,
// gets one entry per read.
template <typename Reader>
std::vector<nal::AccessUnit> feed_all(Reader& reader, std::span<const std::uint8_t> data,
                                      std::span<const std::size_t> sizes, std::vector<Moment>* moments = nullptr) {
  std::vector<nal::AccessUnit> out;
  std::size_t pos = 0, i = 0;
  while (pos < data.size()) {
    std::size_t n = data.size() - pos;
    if (!sizes.empty()) n = std::min(n, std::max<std::size_t>(1, sizes[i++ % sizes.size()]));
    auto u = reader.feed(data.subspan(pos, n));
    out.insert(out.end(), std::make_move_iterator(u.begin()), std::make_move_iterator(u.end()));
    pos += n;
    if (moments) moments->push_back({pos, out.size()});
  }
  return out;
}

// How many units have come out once the first L bytes are fed, for every L
// from 0 to data.size(), reading byte by byte.
template <typename Reader>
std::vector<std::size_t> units_by_offset(Reader&& reader, std::span<const std::uint8_t> data) {
  std::vector<Moment> moments;
  const std::size_t one[] = {1};
  feed_all(reader, data, one, &moments);
  std::vector<std::size_t> counts{0};
  for (const auto& m : moments) counts.push_back(m.units);
  return counts;
}

// Whether every read of a reading left as many units out as the byte-by-byte
// reading had given at the same offset.
inline bool same_moments(const std::vector<Moment>& moments, const std::vector<std::size_t>& by_offset) {
  for (const auto& m : moments) {
    if (m.fed >= by_offset.size() || by_offset[m.fed] != m.units) return false;
  }
  return true;
}

}  // namespace zarvo_media::testing
