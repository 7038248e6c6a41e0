// The frame writer's per-frame work: resampling a captured bi-planar frame to
// 1280x720 NV12 and handing it to the descriptor (/dev/null here), beside a
// plain memcpy of the same number of output bytes. One thread, frames per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tap.hpp"

namespace {

namespace cv = zarvo_platform::screen_capture::core_video;

constexpr int kOutWidth = 1280;
constexpr int kOutHeight = 720;
// NV12 holds a full-size luma plane plus a half-height plane of interleaved chroma pairs, so 1280
// × 720 × 3 / 2 = 1,382,400 bytes per frame.
constexpr std::size_t kFrameBytes = std::size_t{kOutWidth} * kOutHeight * 3 / 2;

std::shared_ptr<cv::PixelBuffer> source(int width, int height) {
  auto b = cv::PixelBuffer::create(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                                   cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE);
  // The planes' addresses are read and written only between this lock and the unlock below.
  b->lock_base_address(cv::LockFlags::None);
  for (std::size_t p = 0; p < 2; ++p) {
    auto* base = static_cast<std::uint8_t*>(b->base_address_of_plane(p));
    // Row stride times plane height also covers any padding at the end of each row, so every byte
    // of the plane gets a value.
    const std::size_t n = b->bytes_per_row_of_plane(p) * b->height_of_plane(p);
    // The pattern changes from byte to byte and between the two planes. For example, byte 2 of
    // plane 1 gets 2 × 31 + 1 = 63.
    for (std::size_t i = 0; i < n; ++i) base[i] = static_cast<std::uint8_t>(i * 31 + p);
  }
  b->unlock_base_address(cv::LockFlags::None);
  return b;
}

void BM_TapFrame(benchmark::State& state) {
  auto buffer = source(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    // The tap sits in its own scope so that it is destroyed before the descriptor it writes to is
    // closed.
    zarvo_sck::Tap tap(kOutWidth, kOutHeight, fd);
    for (auto _ : state) tap.write_nv12(*buffer);
  }
  ::close(fd);
  // kIsRate divides the iteration count by elapsed time, and each iteration is one frame, so this
  // gives frames per second.
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Throughput counts output bytes, the same figure the memcpy benchmark uses, so the two can be
  // compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_TapFrame)->ArgNames({"src_w", "src_h"})->Args({2560, 1440})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> from(kFrameBytes, 7);
  std::vector<std::uint8_t> to(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kFrameBytes);
    benchmark::DoNotOptimize(to.data());
    // Together with DoNotOptimize, this keeps the compiler from dropping a copy whose result is
    // never read.
    benchmark::ClobberMemory();
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
