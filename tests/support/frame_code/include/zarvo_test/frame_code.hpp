#pragma once
// A counter drawn on the screen as a code that survives video coding, and
// read back from a decoded picture: how a test tells which drawn frame a
// viewer is showing.
//
//   xvfb.fill(frame_code::blocks(n));       // the screen shows n
//   auto n = frame_code::read(picture, 640, 480);   // in the viewer
//
// Layout, at the screen's top-left corner: row one holds the counter's bits,
// lowest first, one block each (white for 1, black for 0); row two, right
// below, the same bits inverted. A picture caught while the code was being
// redrawn shows rows that disagree, and reads as nothing.
#include <cstdint>
#include <optional>
#include <vector>

#include "zarvo_test/xvfb.hpp"

namespace zarvo_test::frame_code {

// Bits of the counter shown: at 60 frames a second it wraps after 18 minutes.
inline constexpr int BITS = 16;
// Side of one block in screen pixels: at the lowest bitrate x264 still keeps
// each block's middle clearly black or white.
inline constexpr int BLOCK = 32;
// The code's width and height on the screen.
inline constexpr int WIDTH = BITS * BLOCK;
inline constexpr int HEIGHT = 2 * BLOCK;

inline constexpr std::uint32_t MASK = (std::uint32_t{1} << BITS) - 1;

// The rectangles that show `counter` (its lowest BITS bits).
std::vector<Xvfb::Fill> blocks(std::uint32_t counter);

// One picture's luma plane (video or full range).
struct Luma {
  const std::uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

// The counter in a picture of a whole screen of screen_width x screen_height,
// scaled to the picture's size; none when a block is neither clearly black
// nor clearly white or the two rows disagree.
std::optional<std::uint32_t> read(const Luma& picture, int screen_width, int screen_height);

}  // namespace zarvo_test::frame_code
