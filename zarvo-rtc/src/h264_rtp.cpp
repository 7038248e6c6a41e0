#include "zarvo_rtc/h264_rtp.hpp"

#include <algorithm>
#include <cstring>

#include <boost/container/small_vector.hpp>

#include "zarvo_media/start_code.hpp"

namespace zarvo_rtc::h264_rtp {
namespace {

struct Unit {
  std::size_t begin;
  std::size_t end;
};

// FU indicator and FU header take the place of the unit's one header byte.
constexpr std::size_t FU_HEADERS = 2;

}  // namespace

rtp::Payloads packetize_h264(std::span<const std::uint8_t> access_unit, std::size_t mtu) {
  const std::uint8_t* d = access_unit.data();
  boost::container::small_vector<Unit, 64> units;
  zarvo_media::start_code::for_each_nal(access_unit, [&](std::span<const std::uint8_t> nal) {
    const auto begin = static_cast<std::size_t>(nal.data() - d);
    units.push_back({begin, begin + nal.size()});
  });

  const std::size_t n = std::max(mtu, rtp::MIN_PAYLOAD_MTU);
  const std::size_t chunk = n - FU_HEADERS;

  // Size everything first so that the payloads share one exact allocation.
  std::size_t count = 0;
  std::size_t total = 0;
  for (const Unit& u : units) {
    const std::size_t len = u.end - u.begin;
    if (len <= n) {
      count += 1;
      total += len;
    } else {
      const std::size_t pieces = (len - 1 + chunk - 1) / chunk;
      count += pieces;
      total += len - 1 + FU_HEADERS * pieces;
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
    const std::uint8_t* nal = d + units[k].begin;
    const std::size_t len = units[k].end - units[k].begin;
    const bool last_unit = k + 1 == units.size();
    if (len <= n) {
      std::memcpy(w, nal, len);
      emit(len, last_unit);
      continue;
    }
    // The indicator keeps the unit's forbidden bit and NRI; the header its type.
    const auto indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | FU_A_TYPE);
    const auto type = static_cast<std::uint8_t>(nal[0] & 0x1F);
    const std::uint8_t* piece = nal + 1;
    std::size_t left = len - 1;
    bool first = true;
    while (left > 0) {
      const std::size_t take = std::min(left, chunk);
      const bool final_piece = take == left;
      w[0] = indicator;
      w[1] = static_cast<std::uint8_t>(type | (first ? 0x80 : 0) | (final_piece ? 0x40 : 0));
      std::memcpy(w + FU_HEADERS, piece, take);
      emit(take + FU_HEADERS, final_piece && last_unit);
      piece += take;
      left -= take;
      first = false;
    }
  }
  return rtp::Payloads(std::move(block), std::move(payloads));
}

}  // namespace zarvo_rtc::h264_rtp
