/*
 * Runs X11 screen capture for a Stream. start_capture checks the configuration on a global task,
 * opens a grabber for the filter's display, and starts a dedicated thread that runs run_capture
 * with copies of the configuration and outputs. That thread paces itself to the minimum frame
 * interval, takes a buffer from a small pool, grabs the screen, converts it to NV12, and posts a
 * sample to each screen output's queue. Stream::State and its Capture are shared between the
 * stream, the start and stop tasks, and the thread. Capture's stop flag wakes the thread, and its
 * finished flag lets a capture that ended by itself count as stopped.
 */
#include "zarvo_platform/screen_capture/screen_capture_kit.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bgrx_to_nv12.hpp"
#include "x11_grabber.hpp"

namespace zarvo_platform::screen_capture::screen_capture_kit {

namespace cv = core_video;
namespace cm = core_media;

namespace {

// These codes are reported in ERROR_DOMAIN through make_error.
enum ErrorCode : long { INVALID_PARAMETER = -3801, ALREADY_CAPTURING = -3802, NOT_CAPTURING = -3803,
                        DISPLAY_UNAVAILABLE = -3804, CONNECTION_LOST = -3805 };

foundation::Error make_error(long code, std::string text) { return foundation::Error{ERROR_DOMAIN, code, std::move(text)}; }

struct OutputEntry {
  std::shared_ptr<StreamOutput> output;
  StreamOutputType type;
  std::shared_ptr<dispatch::Queue> queue;
};

// A fixed set of pixel buffers handed out one frame at a time; a buffer comes
// back when the last holder of its frame lets go of it.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // left_ counts the buffers that may still be created, so the pool grows only as frames are
  // outstanding, up to count.
  BufferPool(std::size_t count, std::size_t width, std::size_t height, cv::OSType format)
      : left_(count), width_(width), height_(height), format_(format) {}

  // A free buffer, or null when every buffer is out.
  std::shared_ptr<cv::PixelBuffer> take() {
    std::shared_ptr<cv::PixelBuffer> held;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        held = std::move(free_.back());
        free_.pop_back();
      } else if (left_ > 0) {
        // If creation fails, left_ is not decremented, so a later take tries again.
        held = cv::PixelBuffer::create(width_, height_, format_);
        if (!held) return nullptr;
        --left_;
      } else {
        return nullptr;
      }
    }
    cv::PixelBuffer* raw = held.get();
    std::weak_ptr<BufferPool> pool = weak_from_this();
    // The returned pointer's deleter frees nothing; it puts the owning pointer held in the lambda
    // back on free_. Because the pool is held weakly, a frame released after the pool is gone
    // simply drops held, which destroys the buffer then.
    return std::shared_ptr<cv::PixelBuffer>(raw, [held, pool](cv::PixelBuffer*) mutable {
      if (auto p = pool.lock()) {
        std::lock_guard lock(p->mutex_);
        p->free_.push_back(std::move(held));
      }
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<cv::PixelBuffer>> free_;
  std::size_t left_;
  std::size_t width_;
  std::size_t height_;
  cv::OSType format_;
};

// One running capture: its thread and the flag that stops it.
struct Capture {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  // This is atomic because the capture thread sets it without the State mutex while capturing()
  // reads it under that mutex.
  std::atomic<bool> finished{false};
  std::thread thread;

  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    cv.notify_all();
  }

  // Waits for the thread unless it is the calling thread itself.
  void join() {
    if (!thread.joinable()) return;
    // The last reference to a Stream can be dropped on the capture thread itself, running the
    // destructor there; joining one's own thread throws, so the thread is detached instead.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  // Sleeps until `when`; false when asked to stop.
  bool sleep_until(std::chrono::steady_clock::time_point when) {
    std::unique_lock lock(mutex);
    // wait_until returns the predicate's value, so this is true on timeout and false once stop is
    // set.
    return !cv.wait_until(lock, when, [&] { return stop; });
  }
};

std::chrono::nanoseconds frame_interval(cm::Time t) {
  // An invalid or non-positive interval falls back to 60 frames a second, 16,666,666 ns. Otherwise
  // value / timescale seconds is used; for example, 1/30 gives 33,333,333 ns.
  if (!t.valid() || t.value <= 0) return std::chrono::nanoseconds(1'000'000'000 / 60);
  return std::chrono::nanoseconds(t.value * 1'000'000'000 / t.timescale);
}

struct CaptureJob {
  std::shared_ptr<Capture> capture;
  std::unique_ptr<x11::Grabber> grabber;
  std::string display_name;
  StreamConfiguration config;
  std::vector<OutputEntry> outputs;
  std::weak_ptr<Stream> stream;
  std::weak_ptr<StreamDelegate> delegate;
};

// The stop is posted to the first screen output's queue so it arrives after the samples already
// queued there; without a screen output it runs on a global thread. Nothing is sent once the
// stream or the delegate is gone.
void tell_stopped(const CaptureJob& job, foundation::Error error) {
  auto self = job.stream.lock();
  auto delegate = job.delegate.lock();
  if (!self || !delegate) return;
  auto call = [self, delegate, error] { delegate->stream_did_stop_with_error(*self, error); };
  for (const auto& o : job.outputs) {
    if (o.type == StreamOutputType::Screen) {
      o.queue->async(call);
      return;
    }
  }
  dispatch::async_global(call);
}

void run_capture(CaptureJob job) {
  pthread_setname_np(pthread_self(), "sc-capture");
  const auto interval = frame_interval(job.config.minimum_frame_interval());
  const auto width = static_cast<std::size_t>(job.config.width());
  const auto height = static_cast<std::size_t>(job.config.height());
  const cv::OSType format = job.config.pixel_format();
  // The queue depth, clamped to 1..8, sizes the pool and so caps how many frames can be held by
  // outputs at once.
  const auto depth = static_cast<std::size_t>(std::clamp<std::int64_t>(job.config.queue_depth(), 1, 8));
  auto pool = std::make_shared<BufferPool>(depth, width, height, format);
  auto next = std::chrono::steady_clock::now();
  // next starts at now, so the first frame is taken without waiting.
  while (job.capture->sleep_until(next)) {
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    // Example: with a 16.6 ms interval and a 50 ms grab, next would already be in the past;
    // resetting it to now + interval avoids a burst of catch-up frames.
    if (next < now) next = now + interval;  // running late: skip the missed frames
    std::shared_ptr<cv::PixelBuffer> buffer = pool->take();
    // No frame is produced this tick; the loop sleeps until the next one.
    if (!buffer) continue;  // the outputs still hold every buffer
    if (!job.grabber->grab()) {
      // A failed grab on a live connection only skips this frame.
      if (!job.grabber->lost()) continue;
      // Stopped before the delegate hears of it: a stop asked for in answer
      // to the news must find the stream not capturing.
      job.capture->finished = true;
      tell_stopped(job, make_error(CONNECTION_LOST, "The connection to the X display " + job.display_name + " was lost."));
      return;
    }
    // base_address_of_plane returns null unless a lock is held, so the lock must come before the
    // conversion.
    buffer->lock_base_address(cv::LockFlags::None);
    // The source size comes from the grabber and the output size from the configuration; the
    // full-range flag follows the pixel format.
    bgrx_to_nv12(job.grabber->pixels(), job.grabber->stride(), job.grabber->width(), job.grabber->height(),
                 static_cast<std::uint8_t*>(buffer->base_address_of_plane(0)), buffer->bytes_per_row_of_plane(0),
                 static_cast<std::uint8_t*>(buffer->base_address_of_plane(1)), buffer->bytes_per_row_of_plane(1),
                 static_cast<int>(width), static_cast<int>(height),
                 format == cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_FULL_RANGE);
    buffer->unlock_base_address(cv::LockFlags::None);
    // Presentation times are steady-clock nanoseconds on a timescale of 1,000,000,000.
    const auto pts = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    auto sample = cm::SampleBuffer::create_for_image_buffer(std::move(buffer), cm::Time::make(pts, 1'000'000'000));
    auto self = job.stream.lock();
    // The stream is gone, so capture ends; finished is set after the loop.
    if (!self) break;
    for (const auto& o : job.outputs) {
      if (o.type != StreamOutputType::Screen) continue;
      // Every output's task shares the same sample, and the buffer returns to the pool only after
      // the last task lets go of it. self keeps the stream alive until the task runs.
      o.queue->async([output = o.output, self, sample] {
        output->stream_did_output_sample_buffer(*self, *sample, StreamOutputType::Screen);
      });
    }
  }
  job.capture->finished = true;
}

}  // namespace

// Both flags are ignored. Display IDs are the X screen index plus one, and the completion always
// gets no error, even with an empty list.
void ShareableContent::get_excluding_desktop_windows(bool, bool, Completion completion) {
  dispatch::async_global([completion = std::move(completion)] {
    std::vector<std::shared_ptr<Display>> displays;
    for (const auto& s : x11::list_screens()) {
      displays.push_back(
          std::make_shared<Display>(static_cast<std::uint32_t>(s.screen + 1), s.width, s.height, s.display, s.screen));
    }
    completion(std::make_shared<ShareableContent>(std::move(displays)), std::nullopt);
  });
}

struct Stream::State {
  std::mutex mutex;
  std::shared_ptr<ContentFilter> filter;
  std::weak_ptr<StreamDelegate> delegate;
  std::vector<OutputEntry> outputs;
  std::shared_ptr<Capture> capture;

  // A Capture whose thread has finished counts as not capturing, so a new start is accepted.
  bool capturing() const { return capture && !capture->finished; }
};

Stream::Stream(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
               std::weak_ptr<StreamDelegate> delegate)
    : configuration_(configuration), s_(std::make_shared<State>()) {
  s_->filter = std::move(filter);
  s_->delegate = std::move(delegate);
}

std::shared_ptr<Stream> Stream::create(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate) {
  return std::shared_ptr<Stream>(new Stream(std::move(filter), configuration, std::move(delegate)));
}

// The capture thread sees the stream expire at its next frame and leaves its loop; joining here
// waits for that unless the destructor runs on that very thread.
Stream::~Stream() {
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard lock(s_->mutex);
    capture = std::move(s_->capture);
  }
  if (capture) {
    capture->request_stop();
    capture->join();
  }
}

bool Stream::add_stream_output(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                               std::shared_ptr<dispatch::Queue> queue, foundation::Error* error) {
  auto fail = [&](std::string text) {
    if (error) *error = make_error(INVALID_PARAMETER, std::move(text));
    return false;
  };
  if (!output) return fail("The stream output is missing.");
  if (!queue) return fail("The sample handler queue is missing.");
  // Audio outputs are accepted only when audio capture is configured; run_capture delivers to
  // screen outputs only.
  if (type == StreamOutputType::Audio && !configuration_.captures_audio()) {
    return fail("The stream does not capture audio.");
  }
  std::lock_guard lock(s_->mutex);
  s_->outputs.push_back(OutputEntry{std::move(output), type, std::move(queue)});
  return true;
}

void Stream::start_capture(Completion completion) {
  // The task holds self, so the stream lives until the start attempt completes.
  auto self = shared_from_this();
  dispatch::async_global([self, completion = std::move(completion)] {
    std::optional<foundation::Error> error;
    {
      State& s = *self->s_;
      const StreamConfiguration& c = self->configuration_;
      // The checks and the thread start happen under one lock, so two concurrent starts cannot
      // both begin a capture.
      std::lock_guard lock(s.mutex);
      if (s.capturing()) {
        error = make_error(ALREADY_CAPTURING, "The stream is already capturing.");
      } else if (c.width() < 1 || c.height() < 1) {
        error = make_error(INVALID_PARAMETER, "The stream's output size must be at least 1 x 1 pixels.");
      } else if (c.pixel_format() != cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE &&
                 c.pixel_format() != cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_FULL_RANGE) {
        error = make_error(INVALID_PARAMETER, "The stream's pixel format is not supported.");
      } else if (!s.filter || !s.filter->display()) {
        error = make_error(INVALID_PARAMETER, "The stream has no display to capture.");
      } else {
        // This capture set finished before its thread returned, and it may still be posting the
        // stop notice, so it is joined before being dropped.
        if (s.capture) {  // an earlier capture that ended on its own
          s.capture->join();
          s.capture.reset();
        }
        const Display& d = *s.filter->display();
        auto grabber = x11::Grabber::open(d.x_display(), d.x_screen());
        if (!grabber) {
          error = make_error(DISPLAY_UNAVAILABLE, grabber.error());
        } else {
          auto capture = std::make_shared<Capture>();
          // The outputs and configuration are copied, so outputs added after this point are not
          // seen by the running capture.
          CaptureJob job{capture,       std::move(*grabber), d.x_display(), c,
                         s.outputs,     self,                s.delegate};
          try {
            // std::thread throws system_error when no thread can be created, which is reported as
            // an error rather than thrown.
            capture->thread = std::thread(run_capture, std::move(job));
            s.capture = std::move(capture);
          } catch (const std::system_error& e) {
            error = make_error(DISPLAY_UNAVAILABLE, std::string("The capture thread cannot start: ") + e.what());
          }
        }
      }
    }
    // The completion runs after the lock scope has ended.
    completion(std::move(error));
  });
}

void Stream::stop_capture(Completion completion) {
  // Only the shared state is captured, so a pending stop does not keep the Stream alive.
  auto state = s_;
  dispatch::async_global([state, completion = std::move(completion)] {
    std::shared_ptr<Capture> capture;
    {
      std::lock_guard lock(state->mutex);
      // A capture that already finished is left in place for the next start or the destructor to
      // join, and NOT_CAPTURING is reported.
      if (state->capturing()) capture = std::move(state->capture);
    }
    if (!capture) {
      completion(make_error(NOT_CAPTURING, "The stream is not capturing."));
      return;
    }
    capture->request_stop();
    // The completion comes after the thread has ended, so no new samples are posted afterwards;
    // tasks already queued may still run.
    capture->join();
    completion(std::nullopt);
  });
}

}  // namespace zarvo_platform::screen_capture::screen_capture_kit
