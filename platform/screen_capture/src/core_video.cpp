/*
 * Implements PixelBuffer, an image of fixed width, height and format whose planes are either
 * carved from one owned, zero-filled allocation or point into caller memory that a callback
 * releases on destruction. Lock and unlock only count read-only and read-write holders under a
 * mutex, and the base-address getters return null while the count is zero, so callers lock before
 * taking pointers. The per-plane getters answer only for planar buffers; a 32BGRA buffer from
 * create exposes its single plane through base_address and bytes_per_row.
 */
#include "zarvo_platform/screen_capture/core_video.hpp"

#include <mutex>
#include <new>

namespace zarvo_platform::screen_capture::core_video {

// The mutex is mutable so that const getters such as lock_count can take it.
struct PixelBuffer::LockState {
  mutable std::mutex mutex;
  int read_only = 0;
  int read_write = 0;
};

PixelBuffer::PixelBuffer(std::size_t width, std::size_t height, OSType format)
    : width_(width), height_(height), format_(format), lock_(std::make_unique<LockState>()) {}

PixelBuffer::~PixelBuffer() {
  // Only buffers from create_with_planar_bytes set release_; storage from create is freed by its
  // owning pointer.
  if (release_) release_();
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(std::size_t width, std::size_t height, OSType format,
                                                 std::size_t row_alignment) {
  // The row alignment must be a power of two, which n & (n - 1) == 0 tests: 64 & 63 is 0, but 48 &
  // 47 is 32, so 48 is refused.
  if (width == 0 || height == 0 || row_alignment == 0 || (row_alignment & (row_alignment - 1)) != 0) return nullptr;
  // Rounds up to a multiple of the alignment: with n 100 and alignment 64, (100 + 63) & ~63 = 128.
  auto align = [&](std::size_t n) { return (n + row_alignment - 1) & ~(row_alignment - 1); };
  std::shared_ptr<PixelBuffer> b(new PixelBuffer(width, height, format));
  if (format == PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE || format == PIXEL_FORMAT_420YPCBCR8_BIPLANAR_FULL_RANGE) {
    const std::size_t cw = (width + 1) / 2;
    const std::size_t ch = (height + 1) / 2;
    b->planar_ = true;
    // The chroma plane stores interleaved Cb Cr pairs, so cw pairs need cw * 2 bytes per row; a
    // width of 5 gives cw 3, or 6 bytes before alignment.
    b->planes_ = {Plane{nullptr, width, height, align(width)}, Plane{nullptr, cw, ch, align(cw * 2)}};
  } else if (format == PIXEL_FORMAT_32BGRA) {
    b->planes_ = {Plane{nullptr, width, height, align(width * 4)}};
  } else {
    return nullptr;
  }
  std::size_t total = 0;
  for (const auto& p : b->planes_) total += p.bytes_per_row * p.height;
  // The nothrow form yields null instead of throwing, so a failed allocation makes create return
  // null; the () zero-fills every plane.
  b->storage_.reset(new (std::nothrow) std::uint8_t[total]());
  if (!b->storage_) return nullptr;
  std::uint8_t* at = b->storage_.get();
  // The planes lie back to back in the order listed, luma first.
  for (auto& p : b->planes_) {
    p.base = at;
    at += p.bytes_per_row * p.height;
  }
  return b;
}

std::shared_ptr<PixelBuffer> PixelBuffer::create_with_planar_bytes(std::size_t width, std::size_t height,
                                                                   OSType format, std::vector<PlaneBytes> planes,
                                                                   std::function<void()> release) {
  std::shared_ptr<PixelBuffer> b(new PixelBuffer(width, height, format));
  // The buffer is marked planar whatever the format, and the caller's plane descriptions are
  // stored as given without checks.
  b->planar_ = true;
  for (const auto& p : planes) {
    b->planes_.push_back(Plane{static_cast<std::uint8_t*>(p.base), p.width, p.height, p.bytes_per_row});
  }
  b->release_ = std::move(release);
  return b;
}

Return PixelBuffer::lock_base_address(LockFlags flags) {
  std::lock_guard lock(lock_->mutex);
  (flags == LockFlags::ReadOnly ? lock_->read_only : lock_->read_write)++;
  return Return::Success;
}

Return PixelBuffer::unlock_base_address(LockFlags flags) {
  std::lock_guard lock(lock_->mutex);
  int& n = flags == LockFlags::ReadOnly ? lock_->read_only : lock_->read_write;
  // Unlocking more often than locking reports InvalidArgument and leaves the count at zero.
  if (n == 0) return Return::InvalidArgument;
  --n;
  return Return::Success;
}

int PixelBuffer::lock_count() const {
  std::lock_guard lock(lock_->mutex);
  return lock_->read_only + lock_->read_write;
}

std::size_t PixelBuffer::plane_count() const { return planar_ ? planes_.size() : 0; }

void* PixelBuffer::base_address_of_plane(std::size_t plane) const {
  // A plane address is handed out only while some lock is held; lock_count takes the mutex itself.
  if (!planar_ || plane >= planes_.size() || lock_count() == 0) return nullptr;
  return planes_[plane].base;
}

std::size_t PixelBuffer::bytes_per_row_of_plane(std::size_t plane) const {
  return planar_ && plane < planes_.size() ? planes_[plane].bytes_per_row : 0;
}

std::size_t PixelBuffer::width_of_plane(std::size_t plane) const {
  return planar_ && plane < planes_.size() ? planes_[plane].width : 0;
}

std::size_t PixelBuffer::height_of_plane(std::size_t plane) const {
  return planar_ && plane < planes_.size() ? planes_[plane].height : 0;
}

void* PixelBuffer::base_address() const {
  if (lock_count() == 0 || planes_.empty()) return nullptr;
  return planes_[0].base;
}

std::size_t PixelBuffer::bytes_per_row() const { return planes_.empty() ? 0 : planes_[0].bytes_per_row; }

}  // namespace zarvo_platform::screen_capture::core_video
