// Cutting arbitrary bytes as an IVF stream: no crash, and the frames do not
// depend on how the bytes were split into reads.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "framing_support.hpp"
#include "zarvo_media/encode/framing.hpp"

using namespace zarvo_media;
using zarvo_media::testing::feed_all;

// Input: one byte giving how many read sizes follow, the read sizes, then the
// stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t nsizes = std::min<std::size_t>(bytes[0], size - 1);
  std::vector<std::size_t> sizes(bytes + 1, bytes + 1 + nsizes);
  const std::span<const std::uint8_t> data{bytes + 1 + nsizes, size - 1 - nsizes};

  encode::IvfReader whole_reader;
  const auto whole = feed_all(whole_reader, data, {});
  encode::IvfReader chunked;
  if (feed_all(chunked, data, sizes) != whole) std::abort();
  encode::IvfReader bytewise;
  const std::size_t one[] = {1};
  if (feed_all(bytewise, data, one) != whole) std::abort();
  // Every frame's bytes came from the input.
  std::size_t total = 32;
  for (const auto& f : whole) total += 12 + f.data.size();
  if (!whole.empty() && total > data.size()) std::abort();
  // The keyframe walk on its own, over raw bytes.
  (void)encode::av1_keyframe(data);
  return 0;
}
