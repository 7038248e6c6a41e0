// Cutting arbitrary bytes as an Annex-B stream: no crash, every unit well
// formed, the units and the reads at which they come out do not depend on
// how the bytes were split into reads, and they are what the pure functions
// give for the stream in one read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "framing_support.hpp"
#include "zarvo_media/encode/framing.hpp"

using namespace zarvo_media;
using zarvo_media::testing::feed_all;
using zarvo_media::testing::Moment;

// Input: one byte choosing the codec, one byte giving how many read sizes
// follow, the read sizes, then the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const auto codec = (bytes[0] & 1) ? probe::VideoCodec::Hevc : probe::VideoCodec::H264;
  const std::size_t nsizes = std::min<std::size_t>(bytes[1], size - 2);
  std::vector<std::size_t> sizes(bytes + 2, bytes + 2 + nsizes);
  const std::span<const std::uint8_t> data{bytes + 2 + nsizes, size - 2 - nsizes};

  encode::AnnexBReader whole_reader{codec};
  const auto whole = feed_all(whole_reader, data, {});
  // Byte by byte: the same units, and how many had come out at each offset.
  const auto by_offset = testing::units_by_offset(encode::AnnexBReader{codec}, data);
  if (by_offset.back() != whole.size()) std::abort();
  encode::AnnexBReader chunked{codec};
  std::vector<Moment> moments;
  if (feed_all(chunked, data, sizes, &moments) != whole) std::abort();
  if (!testing::same_moments(moments, by_offset)) std::abort();
  testing::StepwiseAnnexB stepwise{codec};
  if (feed_all(stepwise, data, {}) != whole) std::abort();

  for (const auto& u : whole) {
    if (u.data.size() < 5 || u.data[0] != 0 || u.data[1] != 0 || u.data[2] != 0 || u.data[3] != 1) std::abort();
  }
  // The pure steps on their own. The look-ahead only ever emits the last,
  // open picture early, and the leftover is then empty.
  std::vector<std::uint8_t> buf(data.begin(), data.end());
  auto head = encode::take_complete_annex_b(buf);
  if (head) {
    if (head->size() + buf.size() != data.size()) std::abort();
    const auto plain = nal::assemble_with_leftover(*head, codec);
    const auto ahead = nal::assemble_with_leftover(*head, codec, buf);
    if (ahead.units != plain.units) {
      if (ahead.units.size() != plain.units.size() + 1 || !ahead.leftover.empty() ||
          ahead.units.back().data != plain.leftover ||
          !std::equal(plain.units.begin(), plain.units.end(), ahead.units.begin()))
        std::abort();
    } else if (ahead.leftover != plain.leftover) {
      std::abort();
    }
  }
  (void)nal::assemble_with_leftover(data, probe::VideoCodec::Av1, data);
  return 0;
}
