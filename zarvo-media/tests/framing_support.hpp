#pragma once
// The output reader's steps written out with the pure framing functions, as
// a reference for encode::AnnexBReader: after every read, take the completed
// head of the accumulation buffer, append it to the pending bytes, cut those
// into access units and keep the leftover as the new pending bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "zarvo_media/encode.hpp"
#include "zarvo_media/nal.hpp"

namespace zarvo_media::testing {

class StepwiseAnnexB {
 public:
  explicit StepwiseAnnexB(probe::VideoCodec codec) : codec_(codec) {}

  std::vector<nal::AccessUnit> feed(std::span<const std::uint8_t> bytes) {
    acc_.insert(acc_.end(), bytes.begin(), bytes.end());
    auto head = encode::take_complete_annex_b(acc_);
    if (!head) return {};
    pending_.insert(pending_.end(), head->begin(), head->end());
    nal::Assembled a = nal::assemble_with_leftover(pending_, codec_);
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

// Feeds `data` to a reader in reads of the given sizes (cycled; 0 counts as
// 1; no sizes: one read) and collects what comes out.
template <typename Reader>
std::vector<nal::AccessUnit> feed_all(Reader& reader, std::span<const std::uint8_t> data,
                                      std::span<const std::size_t> sizes) {
  std::vector<nal::AccessUnit> out;
  std::size_t pos = 0, i = 0;
  while (pos < data.size()) {
    std::size_t n = data.size() - pos;
    if (!sizes.empty()) n = std::min(n, std::max<std::size_t>(1, sizes[i++ % sizes.size()]));
    auto u = reader.feed(data.subspan(pos, n));
    out.insert(out.end(), std::make_move_iterator(u.begin()), std::make_move_iterator(u.end()));
    pos += n;
  }
  return out;
}

}  // namespace zarvo_media::testing
