#pragma once
// Stand-in for the screen-capture framework the bridge library is written
// against, backed here by the X11 root window of DISPLAY.
//
// - ShareableContent lists one Display per screen of the X server named by
//   DISPLAY; no reachable server gives an empty list, not an error.
// - A Stream grabs its display's root window (MIT-SHM when the server offers
//   it, XGetImage otherwise) at most once per minimum frame interval (60 per
//   second when the interval is not valid), scales it to the configured size
//   (nearest neighbour) and converts BGRX to bi-planar 4:2:0 with BT.601
//   coefficients: '420v' video range (luma 16..235, chroma 16..240) or '420f'
//   full range. Each chroma sample is the mean of its 2 x 2 pixels.
// - Samples go to each screen output on its serial queue. At most queue depth
//   images are out at once: while the outputs hold that many, frames are
//   skipped. The cursor is not drawn.
// - A stream whose last reference is released stops capturing; its outputs
//   are released once their pending samples have been delivered.
// - When the X connection is lost the stream stops and its delegate is told on
//   the first screen output's queue; by then the stream no longer captures (a
//   stop asked for from the delegate finds it not capturing).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarvo_platform/screen_capture/core_media.hpp"
#include "zarvo_platform/screen_capture/core_video.hpp"
#include "zarvo_platform/screen_capture/dispatch.hpp"
#include "zarvo_platform/screen_capture/foundation.hpp"

namespace zarvo_platform::screen_capture::screen_capture_kit {

// The error domain of this framework's errors.
inline constexpr const char* ERROR_DOMAIN = "zarvo.screen_capture";

class Display {
 public:
  Display(std::uint32_t display_id, std::int64_t width, std::int64_t height, std::string x_display, int x_screen)
      : display_id_(display_id), width_(width), height_(height), x_display_(std::move(x_display)), x_screen_(x_screen) {}

  std::uint32_t display_id() const { return display_id_; }
  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  // Where the pixels come from: the X display name and screen number.
  const std::string& x_display() const { return x_display_; }
  int x_screen() const { return x_screen_; }

 private:
  std::uint32_t display_id_;
  std::int64_t width_;
  std::int64_t height_;
  std::string x_display_;
  int x_screen_;
};

// Windows and applications are never listed here; the types exist for the
// content filter's lists.
class Window {};
class RunningApplication {};

class ShareableContent {
 public:
  using Completion = std::function<void(std::shared_ptr<ShareableContent>, std::optional<foundation::Error>)>;

  // Calls `completion` once, on a thread of the shared pool, with the content
  // or an error.
  static void get_excluding_desktop_windows(bool exclude_desktop_windows, bool on_screen_windows_only,
                                            Completion completion);

  explicit ShareableContent(std::vector<std::shared_ptr<Display>> displays) : displays_(std::move(displays)) {}
  const std::vector<std::shared_ptr<Display>>& displays() const { return displays_; }

 private:
  std::vector<std::shared_ptr<Display>> displays_;
};

// Which content a stream captures: here always a whole display.
class ContentFilter {
 public:
  ContentFilter(std::shared_ptr<Display> display, std::vector<std::shared_ptr<RunningApplication>> excluding_applications,
                std::vector<std::shared_ptr<Window>> excepting_windows)
      : display_(std::move(display)),
        excluded_(std::move(excluding_applications)),
        excepted_(std::move(excepting_windows)) {}

  const std::shared_ptr<Display>& display() const { return display_; }

 private:
  std::shared_ptr<Display> display_;
  std::vector<std::shared_ptr<RunningApplication>> excluded_;
  std::vector<std::shared_ptr<Window>> excepted_;
};

class StreamConfiguration {
 public:
  void set_width(std::int64_t v) { width_ = v; }
  void set_height(std::int64_t v) { height_ = v; }
  void set_minimum_frame_interval(core_media::Time v) { minimum_frame_interval_ = v; }
  void set_pixel_format(core_video::OSType v) { pixel_format_ = v; }
  void set_shows_cursor(bool v) { shows_cursor_ = v; }
  void set_queue_depth(std::int64_t v) { queue_depth_ = v; }
  void set_captures_audio(bool v) { captures_audio_ = v; }

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  core_media::Time minimum_frame_interval() const { return minimum_frame_interval_; }
  core_video::OSType pixel_format() const { return pixel_format_; }
  bool shows_cursor() const { return shows_cursor_; }
  std::int64_t queue_depth() const { return queue_depth_; }
  bool captures_audio() const { return captures_audio_; }

 private:
  std::int64_t width_ = 1920;
  std::int64_t height_ = 1080;
  core_media::Time minimum_frame_interval_{};
  core_video::OSType pixel_format_ = core_video::PIXEL_FORMAT_32BGRA;
  bool shows_cursor_ = true;
  std::int64_t queue_depth_ = 8;
  bool captures_audio_ = false;
};

enum class StreamOutputType : std::int32_t { Screen = 0, Audio = 1 };

class Stream;

// Receives a stream's samples on the queue it was added with.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void stream_did_output_sample_buffer(Stream& stream, const core_media::SampleBuffer& sample,
                                               StreamOutputType type) = 0;
};

// Told when a stream stops on its own because of an error.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void stream_did_stop_with_error(Stream& stream, const foundation::Error& error) = 0;
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  using Completion = std::function<void(std::optional<foundation::Error>)>;

  // The configuration is copied; the delegate is not kept alive by the stream.
  static std::shared_ptr<Stream> create(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
                                        std::weak_ptr<StreamDelegate> delegate);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The stream keeps the output until it is released itself. False, with
  // `error` filled when given, for a missing output or queue or an audio
  // output on a stream that does not capture audio.
  bool add_stream_output(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                         std::shared_ptr<dispatch::Queue> queue, foundation::Error* error);

  // Both call `completion` once, on a thread of the shared pool.
  void start_capture(Completion completion);
  void stop_capture(Completion completion);

  const StreamConfiguration& configuration() const { return configuration_; }

 private:
  struct State;
  Stream(std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
         std::weak_ptr<StreamDelegate> delegate);
  StreamConfiguration configuration_;
  std::shared_ptr<State> s_;
};

}  // namespace zarvo_platform::screen_capture::screen_capture_kit
