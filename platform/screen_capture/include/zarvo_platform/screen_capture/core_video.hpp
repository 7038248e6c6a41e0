#pragma once
// Stand-in for CoreVideo pixel buffers: an image of one pixel format in one
// or more planes, whose base addresses can be read only while locked.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zarvo_platform::screen_capture::core_video {

// A pixel format, written as four characters ('420v').
using OSType = std::uint32_t;

constexpr OSType four_char_code(char a, char b, char c, char d) {
  return (static_cast<OSType>(static_cast<unsigned char>(a)) << 24) |
         (static_cast<OSType>(static_cast<unsigned char>(b)) << 16) |
         (static_cast<OSType>(static_cast<unsigned char>(c)) << 8) | static_cast<OSType>(static_cast<unsigned char>(d));
}

// Bi-planar 4:2:0, 8 bits: plane 0 luma, plane 1 interleaved Cb Cr pairs at
// half width and half height (odd sizes rounded up). Video range, full range.
inline constexpr OSType PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE = four_char_code('4', '2', '0', 'v');
inline constexpr OSType PIXEL_FORMAT_420YPCBCR8_BIPLANAR_FULL_RANGE = four_char_code('4', '2', '0', 'f');
// One plane of 32-bit pixels, bytes B G R A.
inline constexpr OSType PIXEL_FORMAT_32BGRA = four_char_code('B', 'G', 'R', 'A');

enum class LockFlags : std::uint64_t { None = 0, ReadOnly = 1 };

enum class Return : std::int32_t { Success = 0, InvalidArgument = -6661, Unsupported = -6680 };

// One plane handed to create_with_planar_bytes.
struct PlaneBytes {
  void* base = nullptr;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t bytes_per_row = 0;
};

class PixelBuffer {
 public:
  // A buffer that allocates its own planes, each row padded to `row_alignment`
  // bytes (a power of two). Formats: the two bi-planar ones and 32-bit BGRA.
  // Empty for another format or a zero size.
  static std::shared_ptr<PixelBuffer> create(std::size_t width, std::size_t height, OSType format,
                                             std::size_t row_alignment = 64);
  // A buffer over planes that the caller keeps alive (and frees in `release`,
  // if given, when the buffer goes). Nothing is checked: a plane may have no
  // base address and the sizes may disagree with the format.
  static std::shared_ptr<PixelBuffer> create_with_planar_bytes(std::size_t width, std::size_t height, OSType format,
                                                               std::vector<PlaneBytes> planes,
                                                               std::function<void()> release = {});
  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // Locks may nest; every lock needs one unlock with the same flags.
  Return lock_base_address(LockFlags flags);
  Return unlock_base_address(LockFlags flags);

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  OSType pixel_format_type() const { return format_; }
  // 0 for a buffer of one plane (BGRA).
  std::size_t plane_count() const;

  // Null while the buffer is not locked, and for a plane that does not exist.
  void* base_address_of_plane(std::size_t plane) const;
  std::size_t bytes_per_row_of_plane(std::size_t plane) const;
  std::size_t width_of_plane(std::size_t plane) const;
  std::size_t height_of_plane(std::size_t plane) const;
  // The single plane of a non-planar buffer; null while unlocked.
  void* base_address() const;
  std::size_t bytes_per_row() const;

  // Number of locks currently held (for tests of callers).
  int lock_count() const;

 private:
  PixelBuffer(std::size_t width, std::size_t height, OSType format);
  struct Plane {
    std::uint8_t* base = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytes_per_row = 0;
  };
  std::size_t width_;
  std::size_t height_;
  OSType format_;
  bool planar_ = false;
  std::vector<Plane> planes_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::function<void()> release_;
  struct LockState;
  std::unique_ptr<LockState> lock_;
};

}  // namespace zarvo_platform::screen_capture::core_video
