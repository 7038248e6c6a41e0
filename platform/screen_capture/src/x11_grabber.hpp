#pragma once
// The X11 side of the screen-capture stand-in: listing the screens of the
// server named by DISPLAY and grabbing one screen's root window as BGRX.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace zarvo_platform::screen_capture::screen_capture_kit::x11 {

struct ScreenInfo {
  std::string display;  // the display name to open again
  int screen = 0;
  int width = 0;
  int height = 0;
};

// The screens of the X server named by DISPLAY; empty when none is reachable.
std::vector<ScreenInfo> list_screens();

class Grabber {
 public:
  // Connects to `display` and prepares grabs of `screen`'s root window.
  // Fails (with a description) when the server cannot be reached, the screen
  // does not exist or its pixels are not 32-bit BGRX.
  static std::expected<std::unique_ptr<Grabber>, std::string> open(const std::string& display, int screen,
                                                                   bool allow_shm = true);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // Grabs the whole root window. False when the grab failed; lost() tells
  // whether the connection is gone for good.
  bool grab();
  bool lost() const;

  // The last grab: width x height pixels of 4 bytes (B, G, R, unused), rows
  // `stride` bytes apart.
  const std::uint8_t* pixels() const;
  std::size_t stride() const;
  int width() const;
  int height() const;
  bool uses_shm() const;

 private:
  struct State;
  explicit Grabber(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace zarvo_platform::screen_capture::screen_capture_kit::x11
