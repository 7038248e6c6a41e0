// The capture stand-in against a real X server (a private Xvfb per test).
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zarvo_platform/screen_capture/screen_capture_kit.hpp"
#include "zarvo_test/xvfb.hpp"

namespace {

namespace sc = zarvo_platform::screen_capture::screen_capture_kit;
namespace cv = zarvo_platform::screen_capture::core_video;
namespace cm = zarvo_platform::screen_capture::core_media;
namespace ns = zarvo_platform::screen_capture::foundation;
namespace dispatch = zarvo_platform::screen_capture::dispatch;
using namespace std::chrono_literals;

// Waits for a completion handler's value.
template <typename T>
class Waiter {
 public:
  // The returned handler captures `this` by pointer, so the Waiter must outlive every call to it;
  // a later call overwrites an earlier value and wakes get() again.
  std::function<void(T)> handler() {
    return [this](T v) {
      std::lock_guard lock(mutex_);
      value_ = std::move(v);
      cv_.notify_all();
    };
  }
  // Blocks with no time limit, so a completion handler that is never called hangs the test rather
  // than failing it.
  T get() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Turns the two-argument content callback into one Result so a single Waiter can carry both; an
// error is reported through EXPECT, and a null content still yields an empty list.
std::vector<std::shared_ptr<sc::Display>> displays() {
  using Result = std::pair<std::shared_ptr<sc::ShareableContent>, std::optional<ns::Error>>;
  Waiter<Result> w;
  auto handler = w.handler();
  sc::ShareableContent::get_excluding_desktop_windows(
      false, true, [handler](auto content, auto error) { handler(Result{std::move(content), std::move(error)}); });
  auto [content, error] = w.get();
  EXPECT_FALSE(error.has_value());
  return content ? content->displays() : std::vector<std::shared_ptr<sc::Display>>{};
}

// Makes the asynchronous start blocking: nullopt means the stream started, a value carries the
// reason it did not.
std::optional<ns::Error> start(sc::Stream& s) {
  Waiter<std::optional<ns::Error>> w;
  s.start_capture(w.handler());
  return w.get();
}

// Blocking counterpart of start(), with the same nullopt-on-success convention.
std::optional<ns::Error> stop(sc::Stream& s) {
  Waiter<std::optional<ns::Error>> w;
  s.stop_capture(w.handler());
  return w.get();
}

// A frame as an output saw it.
struct Frame {
  std::size_t width = 0, height = 0;
  cv::OSType format = 0;
  std::vector<std::uint8_t> luma, chroma;  // rows without padding
  std::string thread;
  std::uint8_t y(std::size_t x, std::size_t row) const { return luma[row * width + x]; }
  // Chroma rows hold interleaved Cb, Cr pairs, (width + 1) / 2 pairs per row; for width 32 a row
  // is 32 bytes and cb(8, 0) reads index 16, cr(8, 0) index 17.
  std::uint8_t cb(std::size_t cx, std::size_t cy) const { return chroma[cy * ((width + 1) / 2) * 2 + 2 * cx]; }
  std::uint8_t cr(std::size_t cx, std::size_t cy) const { return chroma[cy * ((width + 1) / 2) * 2 + 2 * cx + 1]; }
};

// Records frames (and, when asked, keeps their images) and stop errors.
class Recorder : public sc::StreamOutput, public sc::StreamDelegate {
 public:
  explicit Recorder(bool hold_images = false) : hold_(hold_images) {}

  void stream_did_output_sample_buffer(sc::Stream&, const cm::SampleBuffer& sample, sc::StreamOutputType) override {
    const auto& image = sample.image_buffer();
    Frame f;
    if (image) {
      // Base addresses are only non-null while locked, as the pixel buffer test shows; the unlock
      // below must pass the same ReadOnly flag or it is rejected.
      image->lock_base_address(cv::LockFlags::ReadOnly);
      f.width = image->width();
      f.height = image->height();
      f.format = image->pixel_format_type();
      // Reads exactly two planes, so it assumes a bi-planar 4:2:0 image like the formats these
      // tests request.
      for (std::size_t p = 0; p < 2; ++p) {
        const auto* base = static_cast<const std::uint8_t*>(image->base_address_of_plane(p));
        auto& out = p == 0 ? f.luma : f.chroma;
        // Plane 1 counts its width in Cb/Cr pairs, two bytes each; copying only these bytes per
        // row drops the padding up to bytes_per_row, which is why Frame rows are packed.
        const std::size_t row_bytes = p == 0 ? image->width_of_plane(0) : image->width_of_plane(1) * 2;
        for (std::size_t r = 0; r < image->height_of_plane(p); ++r) {
          out.insert(out.end(), base + r * image->bytes_per_row_of_plane(p),
                     base + r * image->bytes_per_row_of_plane(p) + row_bytes);
        }
      }
      image->unlock_base_address(cv::LockFlags::ReadOnly);
    }
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    f.thread = name;
    // The frame is built outside the lock; only the append and the wake-up need it.
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(f));
    // Keeping the image buffer alive is what the queue-depth test counts on; release_images()
    // drops every held buffer at once.
    if (hold_) held_.push_back(image);
    cv_.notify_all();
  }

  void stream_did_stop_with_error(sc::Stream&, const ns::Error& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error.localized_description);
    cv_.notify_all();
  }

  // Waits (at most 20 s) for a stop error.
  bool wait_for_error() {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's last result, so false means 20 s passed with no stop error.
    return cv_.wait_for(lock, 20s, [&] { return !errors_.empty(); });
  }
  std::size_t frame_count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  // Waits (at most 20 s) until `n` frames have arrived in all.
  bool wait_for_frames(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Counts every frame since construction, not since the call, so frames already delivered count
    // toward `n`.
    return cv_.wait_for(lock, 20s, [&] { return frames_.size() >= n; });
  }
  // Waits for a frame that arrives after this call and passes `accept`.
  std::optional<Frame> next_frame(const std::function<bool(const Frame&)>& accept = {}) {
    std::unique_lock lock(mutex_);
    // Starting at the current count skips frames that arrived before the call, and keeping `seen`
    // across wake-ups checks each new frame only once.
    std::size_t seen = frames_.size();
    std::optional<Frame> found;
    cv_.wait_for(lock, 20s, [&] {
      for (; seen < frames_.size(); ++seen) {
        if (!accept || accept(frames_[seen])) {
          // Copied rather than referenced because frames_ may grow and reallocate once the lock is
          // released.
          found = frames_[seen];
          return true;
        }
      }
      return false;
    });
    // Empty when no accepted frame arrived within 20 s.
    return found;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  void release_images() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }

 private:
  bool hold_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::vector<std::shared_ptr<cv::PixelBuffer>> held_;
  std::vector<std::string> errors_;
};

class StreamTest : public testing::Test {
 protected:
  // DISPLAY is set only after the server is up, so the display listing in later calls reaches this
  // server; the third argument overwrites any earlier value.
  void start_xvfb(zarvo_test::Xvfb::Options o = {}) {
    auto x = zarvo_test::Xvfb::start(std::move(o));
    ASSERT_TRUE(x) << x.error();
    xvfb_.emplace(std::move(*x));
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }

  // Defaults give 60 frames per second and a queue depth of 3; the recorder is both the stream's
  // delegate and its screen output, delivered on a serial queue named "test.frames".
  std::shared_ptr<sc::Stream> make_stream(const std::shared_ptr<Recorder>& rec, std::int64_t w, std::int64_t h,
                                          cv::OSType format = cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE,
                                          std::int64_t depth = 3, cm::Time interval = cm::Time::make(1, 60)) {
    // The filter takes the first display with no applications or windows excluded, so each test
    // expects its one Xvfb screen.
    auto list = displays();
    EXPECT_EQ(list.size(), 1u);
    if (list.empty()) return nullptr;
    auto filter = std::make_shared<sc::ContentFilter>(list.front(), std::vector<std::shared_ptr<sc::RunningApplication>>{},
                                                      std::vector<std::shared_ptr<sc::Window>>{});
    sc::StreamConfiguration config;
    config.set_width(w);
    config.set_height(h);
    config.set_minimum_frame_interval(interval);
    config.set_pixel_format(format);
    config.set_queue_depth(depth);
    auto stream = sc::Stream::create(filter, config, rec);
    ns::Error error;
    EXPECT_TRUE(stream->add_stream_output(rec, sc::StreamOutputType::Screen,
                                          dispatch::Queue::create_serial("test.frames"), &error))
        << error.localized_description;
    return stream;
  }

  std::optional<zarvo_test::Xvfb> xvfb_;
};

TEST_F(StreamTest, ShareableContentListsTheXScreen) {
  start_xvfb({.width = 320, .height = 200, .extra_args = {}});
  auto list = displays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->width(), 320);
  EXPECT_EQ(list[0]->height(), 200);
}

TEST_F(StreamTest, NoReachableXServerListsNoDisplay) {
  struct Case {
    const char* name;
    const char* display;  // null: unset
  };
  // -displayfd hands out numbers from 0 upwards, so 65000 has no server.
  for (const Case c : {Case{"unset", nullptr}, Case{"no server", ":65000"}, Case{"malformed", "no-colon"}}) {
    SCOPED_TRACE(c.name);
    if (c.display) {
      ::setenv("DISPLAY", c.display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    EXPECT_TRUE(displays().empty());
  }
}

TEST_F(StreamTest, FramesShowWhatIsOnTheScreen) {
  // Left half red, right half blue, scaled from 64 x 48 to 32 x 24.
  struct Case {
    const char* name;
    bool shm;
    cv::OSType format;
    int red_y, red_cb, red_cr, blue_y, blue_cb, blue_cr;  // BT.601
  };
  const Case cases[] = {
      {"shared memory, video range", true, cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE, 81, 90, 240, 41, 240, 110},
      {"XGetImage, video range", false, cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE, 81, 90, 240, 41, 240, 110},
      {"shared memory, full range", true, cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_FULL_RANGE, 76, 85, 255, 29, 255, 107},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the previous case's server before the next starts; on the first pass this does
    // nothing.
    xvfb_.reset();
    zarvo_test::Xvfb::Options o{.width = 64, .height = 48, .extra_args = {}};
    // Turning off MIT-SHM on the server makes the capture take the XGetImage path instead of
    // shared memory.
    if (!c.shm) o.extra_args = {"-extension", "MIT-SHM"};
    start_xvfb(o);
    ASSERT_TRUE(xvfb_->fill(0, 0, 32, 48, 0xff0000));
    ASSERT_TRUE(xvfb_->fill(32, 0, 32, 48, 0x0000ff));

    auto rec = std::make_shared<Recorder>();
    auto stream = make_stream(rec, 32, 24, c.format);
    ASSERT_TRUE(stream);
    ASSERT_EQ(start(*stream), std::nullopt);
    auto frame = rec->next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 32u);
    EXPECT_EQ(frame->height, 24u);
    EXPECT_EQ(frame->format, c.format);
    EXPECT_EQ(frame->thread, "test.frames");
    // Rows 0, 11 and 23 are the first, a middle and the last; destination column 15 reads source
    // column 15 * 64 / 32 = 30 (red) and column 16 reads 32 (blue), so the boundary is sharp.
    for (std::size_t row : {0u, 11u, 23u}) {
      EXPECT_NEAR(frame->y(0, row), c.red_y, 1);
      EXPECT_NEAR(frame->y(15, row), c.red_y, 1);
      EXPECT_NEAR(frame->y(16, row), c.blue_y, 1);
      EXPECT_NEAR(frame->y(31, row), c.blue_y, 1);
    }
    // Each chroma row has 16 pairs covering two columns each: pairs 0 to 7 span red columns 0 to
    // 15, pairs 8 to 15 the blue ones.
    for (std::size_t cy : {0u, 11u}) {
      EXPECT_NEAR(frame->cb(0, cy), c.red_cb, 1);
      EXPECT_NEAR(frame->cr(7, cy), c.red_cr, 1);
      EXPECT_NEAR(frame->cb(8, cy), c.blue_cb, 1);
      EXPECT_NEAR(frame->cr(15, cy), c.blue_cr, 1);
    }

    // A change on the screen shows in a later frame.
    ASSERT_TRUE(xvfb_->fill(0, 0, 64, 48, 0xffffff));
    // White is 235 in video range and 255 in full range, so either value marks the changed screen.
    EXPECT_TRUE(rec->next_frame([](const Frame& f) { return f.y(0, 0) == 235 || f.y(0, 0) == 255; }));
    ASSERT_EQ(stop(*stream), std::nullopt);
  }
}

TEST_F(StreamTest, HoldsBackFramesWhileTheOutputsHoldQueueDepthImages) {
  start_xvfb();
  auto rec = std::make_shared<Recorder>(/*hold_images=*/true);
  auto stream = make_stream(rec, 64, 48, cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE, /*depth=*/2);
  ASSERT_TRUE(stream);
  ASSERT_EQ(start(*stream), std::nullopt);
  // With depth 2 these two held images fill every slot the stream may hand out.
  ASSERT_TRUE(rec->wait_for_frames(2));
  // At 60 frames per second a dozen frame slots pass; none brings a frame.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec->frame_count(), 2u);
  rec->release_images();
  // next_frame only accepts frames arriving after this call, so it proves a new frame once the
  // buffers were released.
  EXPECT_TRUE(rec->next_frame()) << "frames flow again once images come back";
  ASSERT_EQ(stop(*stream), std::nullopt);
}

TEST_F(StreamTest, StartAndStopReportMisuse) {
  start_xvfb();
  auto rec = std::make_shared<Recorder>();
  auto stream = make_stream(rec, 64, 48);
  ASSERT_TRUE(stream);
  // Stopping before any start must fail rather than succeed silently.
  EXPECT_TRUE(stop(*stream).has_value()) << "not started yet";
  ASSERT_EQ(start(*stream), std::nullopt);
  auto again = start(*stream);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->localized_description, "The stream is already capturing.");
  EXPECT_EQ(stop(*stream), std::nullopt);
  auto twice = stop(*stream);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->localized_description, "The stream is not capturing.");

  struct Case {
    const char* name;
    std::int64_t w, h;
    cv::OSType format;
  };
  // Both streams are created and accept their output; the bad size or format is only refused when
  // capture starts.
  for (const Case c : {Case{"zero size", 0, 0, cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE},
                       Case{"BGRA", 64, 48, cv::PIXEL_FORMAT_32BGRA}}) {
    SCOPED_TRACE(c.name);
    auto bad = make_stream(rec, c.w, c.h, c.format);
    ASSERT_TRUE(bad);
    EXPECT_TRUE(start(*bad).has_value());
  }
}

TEST_F(StreamTest, LosingTheXServerStopsTheStreamWithAnError) {
  start_xvfb();
  auto rec = std::make_shared<Recorder>();
  auto stream = make_stream(rec, 64, 48);
  ASSERT_TRUE(stream);
  ASSERT_EQ(start(*stream), std::nullopt);
  ASSERT_TRUE(rec->next_frame());
  // Copied before the reset because the display name goes with the Xvfb object.
  const std::string display = xvfb_->display();
  xvfb_.reset();  // the server goes away under the running capture
  ASSERT_TRUE(rec->wait_for_error());
  const auto errors = rec->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "The connection to the X display " + display + " was lost.");
  EXPECT_TRUE(stop(*stream).has_value()) << "the stream has stopped already";
  // Its connection is closed with it, without taking the process along.
  std::weak_ptr<Recorder> watch = rec;
  rec.reset();
  stream.reset();
  for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(watch.expired());
}

TEST_F(StreamTest, StoppingAfterTheXServerWentAwayUnnoticedKeepsTheProcess) {
  start_xvfb();
  auto rec = std::make_shared<Recorder>();
  // The next grab is 10 s away.
  auto stream = make_stream(rec, 64, 48, cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE, 3, cm::Time::make(10, 1));
  ASSERT_TRUE(stream);
  ASSERT_EQ(start(*stream), std::nullopt);
  ASSERT_TRUE(rec->wait_for_frames(1));
  xvfb_.reset();  // gone while the capture sleeps
  EXPECT_EQ(stop(*stream), std::nullopt);  // closes a connection whose loss nobody has seen yet
  // The delegate hears nothing because no grab ran between the loss and the stop.
  EXPECT_TRUE(rec->errors().empty());
}

TEST_F(StreamTest, ReleasingAStreamStopsItAndLetsGoOfItsOutputs) {
  start_xvfb();
  auto rec = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> watch = rec;
  auto stream = make_stream(rec, 64, 48);
  ASSERT_TRUE(stream);
  ASSERT_EQ(start(*stream), std::nullopt);
  ASSERT_TRUE(rec->next_frame());
  rec.reset();
  stream.reset();
  // Same 10 s poll as above: the weak pointer expires only once the released stream has dropped
  // its outputs and delegate.
  for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
