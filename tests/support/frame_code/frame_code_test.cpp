// The code must read back exactly from a clean or a coded picture, at the
// screen's size or scaled, and must read as nothing from a picture caught
// half redrawn, rather than as a wrong counter.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo_test/frame_code.hpp"

namespace {

namespace code = zarvo_test::frame_code;

constexpr int SCREEN_W = 640;
constexpr int SCREEN_H = 480;

// A video-range luma picture of the screen scaled to width x height, painted
// with `fills` (nearest pixel), plus uniform noise of +-noise.
struct Picture {
  int width;
  int height;
  std::vector<std::uint8_t> luma;

  Picture(int w, int h) : width(w), height(h), luma(static_cast<std::size_t>(w * h), 16) {}
  void paint(const std::vector<zarvo_test::Xvfb::Fill>& fills) {
    for (const auto& f : fills) {
      const std::uint8_t y = f.rgb == 0xFFFFFF ? 235 : f.rgb == 0 ? 16 : 126;
      for (int row = f.y * height / SCREEN_H; row < (f.y + f.height) * height / SCREEN_H; ++row) {
        for (int col = f.x * width / SCREEN_W; col < (f.x + f.width) * width / SCREEN_W; ++col) {
          luma[static_cast<std::size_t>(row * width + col)] = y;
        }
      }
    }
  }
  void add_noise(int noise) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> d(-noise, noise);
    for (auto& v : luma) v = static_cast<std::uint8_t>(std::clamp(v + d(random), 0, 255));
  }
  std::optional<std::uint32_t> read() const {
    return code::read(code::Luma{luma.data(), width, width, height}, SCREEN_W, SCREEN_H);
  }
};

TEST(FrameCode, ReadsBackWhatWasDrawn) {
  const struct {
    std::uint32_t counter;
    int width, height, noise;
    std::uint32_t want;
  } cases[] = {
      {0, SCREEN_W, SCREEN_H, 0, 0},
      {1, SCREEN_W, SCREEN_H, 0, 1},
      {0xBEEF, SCREEN_W, SCREEN_H, 0, 0xBEEF},
      {code::MASK, SCREEN_W, SCREEN_H, 0, code::MASK},
      {code::MASK + 6, SCREEN_W, SCREEN_H, 0, 5},     // only the low bits are shown
      {0x5A5A, SCREEN_W, SCREEN_H, 50, 0x5A5A},       // coding noise
      {0x1234, SCREEN_W / 2, SCREEN_H / 2, 20, 0x1234},  // a smaller stream than the screen
      {0x8001, 1280, 720, 20, 0x8001},                // scaled up, other aspect
  };
  for (const auto& c : cases) {
    Picture p(c.width, c.height);
    p.paint(code::blocks(c.counter));
    p.add_noise(c.noise);
    EXPECT_EQ(p.read(), c.want) << c.counter << " at " << c.width << "x" << c.height;
  }
}

TEST(FrameCode, ReadsNothingFromAnUnclearPicture) {
  // Caught halfway through a redraw from 6 to 7: row one shows 7, row two still 6.
  Picture torn(SCREEN_W, SCREEN_H);
  torn.paint(code::blocks(6));
  auto seven = code::blocks(7);
  std::erase_if(seven, [](const auto& f) { return f.y != 0; });
  torn.paint(seven);
  EXPECT_EQ(torn.read(), std::nullopt);

  // One block grey (a blurred edge of a change).
  Picture grey(SCREEN_W, SCREEN_H);
  grey.paint(code::blocks(0x00FF));
  grey.paint({{3 * code::BLOCK, 0, code::BLOCK, code::BLOCK, 0x808080}});
  EXPECT_EQ(grey.read(), std::nullopt);

  // Nothing drawn: both rows black.
  EXPECT_EQ(Picture(SCREEN_W, SCREEN_H).read(), std::nullopt);

  // A picture too small to hold the code's place.
  Picture tiny(code::WIDTH / 2, code::HEIGHT / 2);
  EXPECT_EQ(code::read(code::Luma{tiny.luma.data(), tiny.width, tiny.width, tiny.height}, tiny.width, tiny.height),
            std::nullopt);
}

}  // namespace
