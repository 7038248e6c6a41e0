#include "zarvo_test/frame_code.hpp"

#include <algorithm>

namespace zarvo_test::frame_code {
namespace {

// Luma below this is black, above the next is white; between, a block is
// blurred or half redrawn. (Video range puts black at 16 and white at 235.)
constexpr int BLACK_BELOW = 80;
constexpr int WHITE_ABOVE = 170;
// The middle part of a block that is averaged, as a share of its side: the
// edges ring after coding.
constexpr int SAMPLE_DIVISOR = 4;

constexpr std::uint32_t WHITE = 0xFFFFFF;
constexpr std::uint32_t BLACK = 0x000000;

// 1, 0, or -1 for neither: the block of screen rectangle (x, y) in the picture.
int bit_at(const Luma& p, int x, int y, double sx, double sy) {
  const int cx = static_cast<int>((x + BLOCK / 2) * sx);
  const int cy = static_cast<int>((y + BLOCK / 2) * sy);
  const int rx = std::max(1, static_cast<int>(BLOCK * sx / SAMPLE_DIVISOR));
  const int ry = std::max(1, static_cast<int>(BLOCK * sy / SAMPLE_DIVISOR));
  if (cx + rx > p.width || cy + ry > p.height) return -1;
  long sum = 0;
  long count = 0;
  for (int row = cy - ry; row < cy + ry; ++row) {
    for (int col = cx - rx; col < cx + rx; ++col) {
      sum += p.data[static_cast<std::size_t>(row) * static_cast<std::size_t>(p.stride) + static_cast<std::size_t>(col)];
      ++count;
    }
  }
  const long mean = sum / count;
  if (mean < BLACK_BELOW) return 0;
  if (mean > WHITE_ABOVE) return 1;
  return -1;
}

}  // namespace

std::vector<Xvfb::Fill> blocks(std::uint32_t counter) {
  std::vector<Xvfb::Fill> out;
  out.reserve(2 * BITS);
  for (int bit = 0; bit < BITS; ++bit) {
    const bool one = (counter >> bit) & 1u;
    out.push_back({bit * BLOCK, 0, BLOCK, BLOCK, one ? WHITE : BLACK});
    out.push_back({bit * BLOCK, BLOCK, BLOCK, BLOCK, one ? BLACK : WHITE});
  }
  return out;
}

std::optional<std::uint32_t> read(const Luma& picture, int screen_width, int screen_height) {
  if (picture.data == nullptr || screen_width <= 0 || screen_height <= 0) return std::nullopt;
  const double sx = static_cast<double>(picture.width) / screen_width;
  const double sy = static_cast<double>(picture.height) / screen_height;
  std::uint32_t counter = 0;
  for (int bit = 0; bit < BITS; ++bit) {
    const int top = bit_at(picture, bit * BLOCK, 0, sx, sy);
    const int bottom = bit_at(picture, bit * BLOCK, BLOCK, sx, sy);
    if (top < 0 || bottom < 0 || top == bottom) return std::nullopt;
    counter |= static_cast<std::uint32_t>(top) << bit;
  }
  return counter;
}

}  // namespace zarvo_test::frame_code
