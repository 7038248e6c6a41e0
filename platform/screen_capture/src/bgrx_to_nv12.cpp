/*
 * Converts a 32-bit BGRX image into bi-planar 4:2:0 luma and chroma planes and scales it by
 * nearest neighbour at the same time. A table of source byte offsets for each output column and a
 * lambda that maps output rows to source rows are built once. The main loop then walks the output
 * in 2 x 2 blocks, writing four luma bytes and one averaged Cb Cr pair per block. An odd output
 * width or height is handled by reusing the last column or row inside the final block.
 */
#include "bgrx_to_nv12.hpp"

#include <algorithm>
#include <vector>

namespace zarvo_platform::screen_capture::screen_capture_kit {
namespace {

struct Coefficients {
  int yr, yg, yb, y_off;
  int ur, ug, ub;
  int vr, vg, vb;
};

// BT.601 in 8-bit fixed point (x / 256).
constexpr Coefficients VIDEO_RANGE{66, 129, 25, 16, -38, -74, 112, 112, -94, -18};
// Full range has no luma offset, so Y spans 0..255, while video range adds 16.
constexpr Coefficients FULL_RANGE{77, 150, 29, 0, -43, -85, 128, 128, -107, -21};

inline std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

inline std::uint8_t luma(const Coefficients& k, const std::uint8_t* p) {
  // The weights go to p[2], p[1] and p[0] because the bytes sit in B, G, R, X order, and +128
  // rounds before the shift. Worked example for white in video range: (66 + 129 + 25) * 255 =
  // 56100, +128 = 56228, >> 8 = 219, +16 = 235.
  return clamp_byte(((k.yr * p[2] + k.yg * p[1] + k.yb * p[0] + 128) >> 8) + k.y_off);
}

}  // namespace

void bgrx_to_nv12(const std::uint8_t* src, std::size_t stride, int sw, int sh, std::uint8_t* y, std::size_t ys,
                  std::uint8_t* uv, std::size_t uvs, int dw, int dh, bool full_range) {
  // An empty or negative size on either side writes nothing.
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  const Coefficients& k = full_range ? FULL_RANGE : VIDEO_RANGE;
  std::vector<std::size_t> col(static_cast<std::size_t>(dw));
  for (int x = 0; x < dw; ++x) {
    // Output column x reads source column x * sw / dw, times 4 bytes per pixel. The product is
    // taken in 64 bits so a large x * sw cannot overflow int. Example: sw 1920, dw 1280, x 3 gives
    // column 4 and offset 16.
    col[static_cast<std::size_t>(x)] = static_cast<std::size_t>(static_cast<std::int64_t>(x) * sw / dw) * 4;
  }
  auto src_row = [&](int row) {
    return src + static_cast<std::size_t>(static_cast<std::int64_t>(row) * sh / dh) * stride;
  };
  for (int cy = 0; cy < (dh + 1) / 2; ++cy) {
    const int y0 = 2 * cy;
    const int y1 = std::min(y0 + 1, dh - 1);
    const std::uint8_t* r0 = src_row(y0);
    const std::uint8_t* r1 = src_row(y1);
    std::uint8_t* out0 = y + static_cast<std::size_t>(y0) * ys;
    std::uint8_t* out1 = y + static_cast<std::size_t>(y1) * ys;
    std::uint8_t* c = uv + static_cast<std::size_t>(cy) * uvs;
    for (int cx = 0; cx < (dw + 1) / 2; ++cx) {
      const int x0 = 2 * cx;
      const int x1 = std::min(x0 + 1, dw - 1);
      const std::uint8_t* p[4] = {r0 + col[static_cast<std::size_t>(x0)], r0 + col[static_cast<std::size_t>(x1)],
                                  r1 + col[static_cast<std::size_t>(x0)], r1 + col[static_cast<std::size_t>(x1)]};
      out0[x0] = luma(k, p[0]);
      out0[x1] = luma(k, p[1]);
      out1[x0] = luma(k, p[2]);
      out1[x1] = luma(k, p[3]);
      int r = 0, g = 0, b = 0;
      for (const std::uint8_t* q : p) {
        b += q[0];
        g += q[1];
        r += q[2];
      }
      // r, g and b are sums of four pixels, so the single >> 10 divides by both 256 and 4, and
      // +512 rounds. Worked example for white in full range: (-43 - 85 + 128) * 1020 = 0, giving
      // Cb 128.
      c[2 * cx] = clamp_byte(((k.ur * r + k.ug * g + k.ub * b + 512) >> 10) + 128);
      c[2 * cx + 1] = clamp_byte(((k.vr * r + k.vg * g + k.vb * b + 512) >> 10) + 128);
    }
  }
}

}  // namespace zarvo_platform::screen_capture::screen_capture_kit
