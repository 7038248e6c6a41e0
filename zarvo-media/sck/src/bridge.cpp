// The two exports of libzarvo_sck: start a capture of the first display into
// a descriptor, and forget it again.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tap.hpp"
#include "zarvo_platform/screen_capture/core_media.hpp"
#include "zarvo_platform/screen_capture/core_video.hpp"
#include "zarvo_platform/screen_capture/dispatch.hpp"
#include "zarvo_platform/screen_capture/foundation.hpp"
#include "zarvo_platform/screen_capture/screen_capture_kit.hpp"
#include "zarvo_sck/zarvo_sck.h"

namespace {

namespace sc = zarvo_platform::screen_capture::screen_capture_kit;
namespace cv = zarvo_platform::screen_capture::core_video;
namespace cm = zarvo_platform::screen_capture::core_media;
namespace ns = zarvo_platform::screen_capture::foundation;
namespace dispatch = zarvo_platform::screen_capture::dispatch;
using zarvo_sck::say;
using zarvo_sck::Tap;

// The one kept capture: its stream and the stream's frame writer, always set
// and taken together.
struct Kept {
  // Holding both keeps the capture running and its writer alive until the next start or
  // zarvo_sck_stop replaces them. Once a Tap has adopted its descriptor, Tap's destructor closes
  // it.
  std::shared_ptr<sc::Stream> stream;
  std::shared_ptr<Tap> tap;
};

// The mutex guards only the swap of `kept`. The old pair is handed out of the lock, so whatever
// its release does (such as closing a descriptor) happens unlocked.
struct KeptSlot {
  std::mutex mutex;
  Kept kept;
};

KeptSlot& kept_slot() {
  static KeptSlot* slot = new KeptSlot;  // never destroyed: captures may outlive static destruction
  return *slot;
}

// Swaps `next` in under the lock and returns the previous pair for the caller to drop. Passing an
// empty Kept is how zarvo_sck_stop forgets the capture.
Kept exchange_kept(Kept next) {
  KeptSlot& slot = kept_slot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.kept, std::move(next));
}

// Shared by zarvo_sck_start and the task on the global queue. `result` starts at 1, so every early
// return of run_start reports failure. Only the success path stores 0, and it does so before the
// semaphore is signalled.
struct StartOutcome {
  std::shared_ptr<dispatch::Semaphore> decided = dispatch::Semaphore::create(0);
  std::atomic<std::int32_t> result{1};
};

// Calls `begin` with a completion handler and waits until it has been called.
template <typename Result, typename Begin>
Result wait_for_completion(Begin begin) {
  // The handler keeps its own reference to this state, so the state lives as long as either the
  // waiter or the handler needs it. Result must be default-constructible.
  struct Shared {
    std::shared_ptr<dispatch::Semaphore> done = dispatch::Semaphore::create(0);
    Result result{};
  };
  auto shared = std::make_shared<Shared>();
  begin([shared](Result r) {
    shared->result = std::move(r);
    shared->done->signal();
  });
  // Blocks until the handler has stored the result, so the move below reads a finished value.
  shared->done->wait();
  return std::move(shared->result);
}

using ContentResult = std::pair<std::shared_ptr<sc::ShareableContent>, std::optional<ns::Error>>;

// The start sequence. Signals `outcome->decided` exactly once, however it ends.
void run_start(const std::shared_ptr<StartOutcome>& outcome, std::int32_t width, std::int32_t height,
               std::int32_t fps, std::int32_t fd) {
  // Declared before `released`, so it is destroyed after it. The caller is woken only once any
  // replaced capture has been dropped, and this holds on every path, exceptions included.
  struct SignalOnExit {
    const std::shared_ptr<StartOutcome>& o;
    ~SignalOnExit() { o->decided->signal(); }
  } signal_on_exit{outcome};
  Kept released;  // an earlier capture, let go after the lock and before the signal
  try {
    // Blocks this global-queue task until the content callback arrives. A reported error ends the
    // start even when content came with it.
    auto [content, content_error] = wait_for_completion<ContentResult>([](auto done) {
      sc::ShareableContent::get_excluding_desktop_windows(
          false, true, [done](std::shared_ptr<sc::ShareableContent> c, std::optional<ns::Error> e) {
            done(ContentResult{std::move(c), std::move(e)});
          });
    });
    if (content_error) {
      say(content_error->localized_description);
      return;
    }
    // A null content or an empty display list gives one "no display" line, and the result stays 1.
    if (!content || content->displays().empty()) {
      say("no display");
      return;
    }

    // The filter covers the first listed display only, with empty application and window lists.
    auto filter = std::make_shared<sc::ContentFilter>(content->displays().front(),
                                                      std::vector<std::shared_ptr<sc::RunningApplication>>{},
                                                      std::vector<std::shared_ptr<sc::Window>>{});
    sc::StreamConfiguration config;
    config.set_width(width);
    config.set_height(height);
    // For example, fps 30 gives a minimum interval of 1/30 s, so at most 30 frames arrive each
    // second.
    config.set_minimum_frame_interval(cm::Time::make(1, fps));
    // This is one of the two bi-planar formats Tap::write_nv12 accepts; any other frame is
    // skipped.
    config.set_pixel_format(cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE);
    config.set_shows_cursor(true);
    config.set_queue_depth(3);
    config.set_captures_audio(false);

    // The Tap is both the stream's delegate and its output. It does not own fd yet, so any failure
    // below leaves the descriptor with the caller.
    auto tap = std::make_shared<Tap>(width, height, fd);
    auto stream = sc::Stream::create(filter, config, tap);
    // The serial queue delivers frames one at a time, which write_nv12's shared scratch buffers
    // rely on.
    auto queue = dispatch::Queue::create_serial("zarvo.sck.video");
    ns::Error add_error;
    if (!stream->add_stream_output(tap, sc::StreamOutputType::Screen, queue, &add_error)) {
      say(add_error.localized_description);
      return;
    }
    auto start_error = wait_for_completion<std::optional<ns::Error>>(
        [&stream](auto done) { stream->start_capture(std::move(done)); });
    if (start_error) {
      say(start_error->localized_description);
      return;
    }
    // The descriptor is adopted only after the capture has started, matching the contract that a
    // return of 0 hands it to the library.
    tap->adopt_descriptor();
    // Any earlier capture moves into `released` and is dropped when this function exits.
    released = exchange_kept(Kept{std::move(stream), std::move(tap)});
    outcome->result = 0;
  } catch (const std::exception& e) {
    // An exception becomes one standard-error line and leaves the result at 1.
    say(e.what());
  }
}

}  // namespace

// The start runs on the global queue while this thread waits on the semaphore. Catching everything
// keeps C++ exceptions from crossing the C boundary.
extern "C" __attribute__((visibility("default"))) std::int32_t zarvo_sck_start(std::int32_t width,
                                                                              std::int32_t height,
                                                                              std::int32_t fps, std::int32_t fd) {
  try {
    auto outcome = std::make_shared<StartOutcome>();
    dispatch::async_global([outcome, width, height, fps, fd] { run_start(outcome, width, height, fps, fd); });
    outcome->decided->wait();
    return outcome->result;
  } catch (...) {
    return 1;
  }
}

extern "C" __attribute__((visibility("default"))) void zarvo_sck_stop(void) {
  try {
    // The capture is forgotten first, so a later start finds nothing kept.
    Kept taken = exchange_kept(Kept{});
    // Drops this function's reference to the writer. The Tap, and with it an adopted descriptor,
    // goes once no other holder remains.
    taken.tap.reset();
    if (!taken.stream) return;
    // The lambda owns the stream until stop_capture completes, so waiting for the stop happens off
    // the caller's thread.
    dispatch::async_global([stream = std::move(taken.stream)] {
      (void)wait_for_completion<std::optional<ns::Error>>(
          [&stream](auto done) { stream->stop_capture(std::move(done)); });
    });
  } catch (...) {
    // Nothing is reported; the capture, if any, stops with the process.
  }
}
