#pragma once
// The cut that H.264 and HEVC share: an Annex-B access unit's NAL units, each
// sent whole when it fits, else as fragmentation units whose own header takes
// the place of the unit's header. All payloads share one exact allocation.
// Units shorter than their header are skipped, yet still count as the last
// unit for the marker (an access unit that ends in one gets no marker).
// A codec gives its rule:
//   struct Rule {
//     static constexpr std::size_t UNIT_HEADER;  // the unit's header bytes
//     static constexpr std::size_t FU_HEADER;    // the bytes before each fragment's piece
//     // Writes FU_HEADER bytes for a fragment of `nal`.
//     static void write_header(std::uint8_t* w, const std::uint8_t* nal, bool first, bool last);
//   };
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "zarvo_media/start_code.hpp"
#include "zarvo_rtc_webrtc/rtp.hpp"

namespace zarvo_rtc::fu_packetizer {

template <class Rule>
rtp::Payloads packetize(std::span<const std::uint8_t> access_unit, std::size_t mtu) {
  boost::container::small_vector<std::span<const std::uint8_t>, 64> units;
  zarvo_media::start_code::for_each_nal(access_unit,
                                        [&](std::span<const std::uint8_t> nal) { units.push_back(nal); });

  const std::size_t n = std::max(mtu, rtp::MIN_PAYLOAD_MTU);
  const std::size_t chunk = n - Rule::FU_HEADER;

  // Size everything first so that the payloads share one exact allocation.
  std::size_t count = 0;
  std::size_t total = 0;
  for (const auto& unit : units) {
    if (unit.size() < Rule::UNIT_HEADER) {
      continue;
    }
    if (unit.size() <= n) {
      count += 1;
      total += unit.size();
    } else {
      const std::size_t body = unit.size() - Rule::UNIT_HEADER;
      const std::size_t pieces = (body + chunk - 1) / chunk;
      count += pieces;
      total += body + Rule::FU_HEADER * pieces;
    }
  }
  if (count == 0) {
    return {};
  }

  std::shared_ptr<std::uint8_t[]> block = std::make_shared_for_overwrite<std::uint8_t[]>(total);
  std::uint8_t* w = block.get();
  std::vector<rtp::Payload> payloads;
  payloads.reserve(count);
  auto emit = [&](std::size_t size, bool marker) {
    payloads.push_back({{w, size}, marker});
    w += size;
  };

  for (std::size_t k = 0; k < units.size(); ++k) {
    const std::uint8_t* nal = units[k].data();
    const std::size_t len = units[k].size();
    if (len < Rule::UNIT_HEADER) {
      continue;
    }
    const bool last_unit = k + 1 == units.size();
    if (len <= n) {
      std::memcpy(w, nal, len);
      emit(len, last_unit);
      continue;
    }
    const std::uint8_t* piece = nal + Rule::UNIT_HEADER;
    std::size_t left = len - Rule::UNIT_HEADER;
    bool first = true;
    while (left > 0) {
      const std::size_t take = std::min(left, chunk);
      const bool final_piece = take == left;
      Rule::write_header(w, nal, first, final_piece);
      std::memcpy(w + Rule::FU_HEADER, piece, take);
      emit(take + Rule::FU_HEADER, final_piece && last_unit);
      piece += take;
      left -= take;
      first = false;
    }
  }
  return rtp::Payloads(std::move(block), std::move(payloads));
}

}  // namespace zarvo_rtc::fu_packetizer
