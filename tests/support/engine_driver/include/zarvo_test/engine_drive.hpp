#pragma once
// The pieces of zarvo-engine-drive, the engine's command-line driver for
// tests and for people: its flags, the go-live they make, and the one-line
// JSON form of an engine event that it prints on standard output.
//
//   auto flags = parse_flags({"--codec", "h264", "--size", "1280x720", "--test-source"});
//   commands.send(go_live(*flags, zarvo_core::user::user_name(), zarvo_core::urls::signal_url()));
//   std::puts(event_json(event).c_str());   // {"event":"Published","epoch":1,"room":"ABC234"}
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zarvo_media/probe.hpp"
#include "zarvo_rtc/engine.hpp"

namespace zarvo_test::engine_drive {

// A picture that every part of the stack handles quickly on a test machine.
inline constexpr std::uint32_t DEFAULT_WIDTH = 1280;
inline constexpr std::uint32_t DEFAULT_HEIGHT = 720;
// The view's default frame rate.
inline constexpr std::uint32_t DEFAULT_FPS = 30;
// The engine's floor: anything lower is raised to it anyway.
inline constexpr std::uint32_t DEFAULT_KBPS = 2500;

inline constexpr std::string_view USAGE =
    "usage: zarvo-engine-drive [--codec h264|hevc|av1] [--size WxH] [--fps N] [--kbps N] [--test-source]\n"
    "  user name from USER (else USERNAME), signaling URL from ZARVO_SIGNAL_URL;\n"
    "  prints every engine event as one JSON line; SIGINT, SIGTERM or the end of\n"
    "  standard input stops the stream\n";

struct Flags {
  zarvo_media::probe::VideoCodec codec = zarvo_media::probe::VideoCodec::H264;
  std::uint32_t width = DEFAULT_WIDTH;
  std::uint32_t height = DEFAULT_HEIGHT;
  std::uint32_t fps = DEFAULT_FPS;
  std::uint32_t kbps = DEFAULT_KBPS;
  bool test_source = false;
  friend bool operator==(const Flags&, const Flags&) = default;
};

// The program's arguments (without its name). Numbers are unsigned 32-bit
// decimals; the engine clamps them. A flag given twice takes its last value.
// The error is a one-line text naming the offending argument.
std::expected<Flags, std::string> parse_flags(std::span<const std::string_view> args);

zarvo_rtc::engine::EngineCommand::GoLive go_live(const Flags& flags, std::string user_name, std::string signaling_url);

// {"event":"<variant name>", then the event's fields under their own names}:
// rooms and peer ids as their text, a PeerInfo as its signaling JSON object.
// No newline. Bytes that are not UTF-8 become U+FFFD.
std::string event_json(const zarvo_rtc::engine::EngineEvent& event);

}  // namespace zarvo_test::engine_drive
