#pragma once
// A private X server for a test: Xvfb started with -displayfd, so that tests
// running in parallel each get a free display number, and ended with the
// fixture.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zarvo_test {

class Xvfb {
 public:
  struct Options {
    int width = 640;
    int height = 480;
    int depth = 24;
    // More server arguments, for example {"-extension", "MIT-SHM"} to take
    // shared-memory images away.
    std::vector<std::string> extra_args;
  };

  // Starts the server and waits until it accepts clients. The server does not
  // reset when its last client leaves, and its root starts black.
  static std::expected<Xvfb, std::string> start(Options options);
  static std::expected<Xvfb, std::string> start() { return start(Options{}); }

  Xvfb(Xvfb&&) noexcept;
  Xvfb& operator=(Xvfb&&) noexcept;
  ~Xvfb();

  // ":N", for DISPLAY.
  const std::string& display() const;

  // Paints a rectangle of the root window in the colour 0xRRGGBB and returns
  // once the server has done it.
  bool fill(int x, int y, int width, int height, std::uint32_t rgb);

  // One rectangle to paint in the colour 0xRRGGBB.
  struct Fill {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint32_t rgb = 0;
  };
  // Paints the rectangles in order and returns once the server has done them
  // all (one round trip for the lot).
  bool fill(std::span<const Fill> rects);

  // Ends the server now (SIGTERM, then waits); the fixture is empty afterwards.
  void stop();

 private:
  struct State;
  explicit Xvfb(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace zarvo_test
