// The stand-in's building blocks without an X server: BGRX to 4:2:0
// conversion, pixel buffer layout and locking, and the dispatch queues.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bgrx_to_nv12.hpp"
#include "zarvo_platform/screen_capture/core_video.hpp"
#include "zarvo_platform/screen_capture/dispatch.hpp"

namespace {

namespace cv = zarvo_platform::screen_capture::core_video;
namespace dispatch = zarvo_platform::screen_capture::dispatch;
using zarvo_platform::screen_capture::screen_capture_kit::bgrx_to_nv12;

struct Yuv {
  int y, cb, cr;
};

// Converts a w x h image of one colour and returns the 4:2:0 samples of it.
Yuv convert_solid(std::uint32_t rgb, bool full_range) {
  const int w = 4, h = 4;
  std::vector<std::uint8_t> src(static_cast<std::size_t>(w * h * 4));
  for (std::size_t i = 0; i < src.size(); i += 4) {
    src[i] = rgb & 0xff;
    src[i + 1] = (rgb >> 8) & 0xff;
    src[i + 2] = (rgb >> 16) & 0xff;
    src[i + 3] = 0x5a;  // the unused byte must not matter
  }
  std::vector<std::uint8_t> luma(16), chroma(8);
  bgrx_to_nv12(src.data(), w * 4, w, h, luma.data(), 4, chroma.data(), 4, w, h, full_range);
  for (auto v : luma) EXPECT_EQ(v, luma[0]);
  return Yuv{luma[0], chroma[0], chroma[1]};
}

TEST(BgrxToNv12Test, ColoursMatchBt601) {
  // Published BT.601 values; 8-bit fixed point may differ by one step.
  struct Case {
    const char* name;
    std::uint32_t rgb;
    bool full_range;
    Yuv want;
  };
  const Case cases[] = {
      {"black", 0x000000, false, {16, 128, 128}},  {"white", 0xffffff, false, {235, 128, 128}},
      {"red", 0xff0000, false, {81, 90, 240}},     {"green", 0x00ff00, false, {145, 54, 34}},
      {"blue", 0x0000ff, false, {41, 240, 110}},   {"grey", 0x808080, false, {126, 128, 128}},
      {"full black", 0x000000, true, {0, 128, 128}}, {"full white", 0xffffff, true, {255, 128, 128}},
      {"full red", 0xff0000, true, {76, 85, 255}}, {"full blue", 0x0000ff, true, {29, 255, 107}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Yuv got = convert_solid(c.rgb, c.full_range);
    EXPECT_NEAR(got.y, c.want.y, 1);
    EXPECT_NEAR(got.cb, c.want.cb, 1);
    EXPECT_NEAR(got.cr, c.want.cr, 1);
  }
}

TEST(BgrxToNv12Test, ScalesByNearestNeighbourAndAveragesChromaOverEachBlock) {
  // 8 x 4 source: columns 0..3 white, 4..7 black; scaled to 4 x 2 the left
  // half is white and the right half black. Scaled to 3 x 2 (odd width) the
  // middle chroma pair covers one white and one black column.
  std::vector<std::uint8_t> src(8 * 4 * 4, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int k = 0; k < 3; ++k) src[static_cast<std::size_t>((y * 8 + x) * 4 + k)] = 0xff;

  std::vector<std::uint8_t> luma(4 * 2, 0), chroma(2 * 2, 0);
  bgrx_to_nv12(src.data(), 32, 8, 4, luma.data(), 4, chroma.data(), 4, 4, 2, false);
  EXPECT_EQ(luma, (std::vector<std::uint8_t>{235, 235, 16, 16, 235, 235, 16, 16}));

  // Guard bytes after each row must stay untouched.
  std::vector<std::uint8_t> luma3(8 * 2, 0xAA), chroma3(8, 0xAA);
  bgrx_to_nv12(src.data(), 32, 8, 4, luma3.data(), 8, chroma3.data(), 8, 3, 2, true);
  EXPECT_EQ(luma3[0], 255);
  EXPECT_EQ(luma3[1], 255);  // column 1 reads source column 1 * 8 / 3 = 2
  EXPECT_EQ(luma3[2], 0);    // column 2 reads source column 5
  EXPECT_EQ(luma3[3], 0xAA);
  EXPECT_EQ(chroma3[0], 128);
  EXPECT_EQ(chroma3[2], 128);  // the last pair: one column, black
  EXPECT_EQ(chroma3[4], 0xAA);

  // A block of two red and two blue pixels: the mean of their chroma.
  const std::uint8_t red_blue[16] = {0, 0, 255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0};
  std::uint8_t y4[4], c2[2];
  bgrx_to_nv12(red_blue, 8, 2, 2, y4, 2, c2, 2, 2, 2, false);
  EXPECT_NEAR(c2[0], (90 + 240) / 2, 1);
  EXPECT_NEAR(c2[1], (240 + 110) / 2, 1);
}

TEST(PixelBufferTest, BiPlanarLayoutForOddSizes) {
  auto b = cv::PixelBuffer::create(5, 3, cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE, 16);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->plane_count(), 2u);
  EXPECT_EQ(b->width_of_plane(0), 5u);
  EXPECT_EQ(b->height_of_plane(0), 3u);
  EXPECT_EQ(b->bytes_per_row_of_plane(0), 16u);
  EXPECT_EQ(b->width_of_plane(1), 3u);  // pairs, rounded up
  EXPECT_EQ(b->height_of_plane(1), 2u);
  EXPECT_EQ(b->bytes_per_row_of_plane(1), 16u);

  auto bgra = cv::PixelBuffer::create(5, 3, cv::PIXEL_FORMAT_32BGRA, 16);
  ASSERT_TRUE(bgra);
  EXPECT_EQ(bgra->plane_count(), 0u);
  EXPECT_EQ(bgra->bytes_per_row(), 32u);

  EXPECT_FALSE(cv::PixelBuffer::create(5, 3, cv::four_char_code('x', 'x', 'x', 'x')));
  EXPECT_FALSE(cv::PixelBuffer::create(0, 3, cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE));
}

TEST(PixelBufferTest, BaseAddressesOnlyWhileLocked) {
  auto b = cv::PixelBuffer::create(4, 4, cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_FULL_RANGE);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->base_address_of_plane(0), nullptr);
  ASSERT_EQ(b->lock_base_address(cv::LockFlags::ReadOnly), cv::Return::Success);
  ASSERT_EQ(b->lock_base_address(cv::LockFlags::ReadOnly), cv::Return::Success);
  EXPECT_NE(b->base_address_of_plane(0), nullptr);
  EXPECT_NE(b->base_address_of_plane(1), nullptr);
  EXPECT_EQ(b->base_address_of_plane(2), nullptr);
  EXPECT_EQ(b->unlock_base_address(cv::LockFlags::None), cv::Return::InvalidArgument) << "flags must match";
  EXPECT_EQ(b->unlock_base_address(cv::LockFlags::ReadOnly), cv::Return::Success);
  EXPECT_NE(b->base_address_of_plane(0), nullptr) << "one lock still held";
  EXPECT_EQ(b->unlock_base_address(cv::LockFlags::ReadOnly), cv::Return::Success);
  EXPECT_EQ(b->base_address_of_plane(0), nullptr);
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(DispatchTest, SerialQueueRunsTasksInOrderOnItsNamedThreadEvenAfterRelease) {
  auto done = dispatch::Semaphore::create(0);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::string> names;
  {
    auto queue = dispatch::Queue::create_serial("zarvo.sck.video");
    for (int i = 0; i < 50; ++i) {
      queue->async([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
        names.push_back(thread_name());
      });
    }
    queue->async([done] { done->signal(); });
  }  // the handle goes; submitted tasks still run
  done->wait();
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  for (const auto& n : names) EXPECT_EQ(n, "zarvo.sck.video");
}

TEST(DispatchTest, GlobalTasksRunOffTheCallerAndMayWaitForEachOther) {
  const auto caller = std::this_thread::get_id();
  auto first_ran = dispatch::Semaphore::create(0);
  auto both_done = dispatch::Semaphore::create(0);
  std::atomic<bool> off_caller{true};
  // The first task waits for the second: a pool that cannot grow would hang.
  dispatch::async_global([&] {
    first_ran->wait();
    off_caller = off_caller && std::this_thread::get_id() != caller;
    both_done->signal();
  });
  dispatch::async_global([&] {
    off_caller = off_caller && std::this_thread::get_id() != caller;
    first_ran->signal();
  });
  both_done->wait();
  EXPECT_TRUE(off_caller);
}

TEST(DispatchTest, SemaphoreCountsSignals) {
  EXPECT_FALSE(dispatch::Semaphore::create(-1));
  auto s = dispatch::Semaphore::create(2);
  s->wait();
  s->wait();  // both units taken without blocking
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    s->wait();
    passed = true;
  });
  s->signal();
  waiter.join();
  EXPECT_TRUE(passed);
}

}  // namespace
