#pragma once
#include <cstddef>
#include <cstdint>

namespace zarvo_platform::screen_capture::screen_capture_kit {

// Scales a BGRX image of sw x sh pixels to dw x dh (nearest neighbour) and
// writes it as bi-planar 4:2:0: luma rows of dw bytes `ys` apart, chroma rows
// of (dw + 1) / 2 Cb Cr pairs `uvs` apart, (dh + 1) / 2 of them. BT.601
// coefficients; video range (16..235 / 16..240) or full range. A chroma pair
// is the mean of the 2 x 2 output pixels it covers.
void bgrx_to_nv12(const std::uint8_t* src, std::size_t stride, int sw, int sh, std::uint8_t* y, std::size_t ys,
                  std::uint8_t* uv, std::size_t uvs, int dw, int dh, bool full_range);

}  // namespace zarvo_platform::screen_capture::screen_capture_kit
