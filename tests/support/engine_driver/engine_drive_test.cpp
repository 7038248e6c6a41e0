// The driver's flags and its JSON lines: what a test or a person reading the
// output relies on.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zarvo_test/engine_drive.hpp"

namespace {

using zarvo_media::probe::VideoCodec;
using zarvo_rtc::engine::EngineEvent;
using zarvo_test::engine_drive::event_json;
using zarvo_test::engine_drive::Flags;
using zarvo_test::engine_drive::parse_flags;

// The parse result is dereferenced unchecked, so this only takes room codes the test knows are
// valid.
zarvo_core::id::RoomCode room(std::string_view text) { return *zarvo_core::id::RoomCode::parse(text); }
zarvo_core::id::PeerId peer(std::string text) { return zarvo_core::id::PeerId{std::move(text)}; }

// Each expected line fixes the exact text: "event" first, the fields in order, and no spaces. The
// largest 64-bit epoch must print in full.
TEST(EngineDriveJson, EveryEventIsOneLineWithItsFieldsInOrder) {
  // The media triple prints in order as screen, camera, mic, matching the expected line below.
  zarvo_core::protocol::PeerInfo viewer{peer("v1"), "ana", zarvo_core::id::Role::Guest, {false, true, true}};
  const struct {
    EngineEvent event;
    std::string line;
  } cases[] = {
      {EngineEvent::RoomReady{1, room("ABC234")}, R"({"event":"RoomReady","epoch":1,"room":"ABC234"})"},
      {EngineEvent::Published{1, room("ABC234")}, R"({"event":"Published","epoch":1,"room":"ABC234"})"},
      {EngineEvent::ViewerJoined{viewer},
       R"({"event":"ViewerJoined","peer":{"id":"v1","name":"ana","role":"guest","media":{"screen":false,"camera":true,"mic":true}}})"},
      {EngineEvent::ViewerLeft{peer("v1")}, R"({"event":"ViewerLeft","peer_id":"v1"})"},
      {EngineEvent::ViewerCount{2}, R"({"event":"ViewerCount","count":2})"},
      {EngineEvent::AudioState{true}, R"({"event":"AudioState","on":true})"},
      {EngineEvent::PeerState{peer("v1"), "connected"}, R"({"event":"PeerState","peer_id":"v1","state":"connected"})"},
      {EngineEvent::EncodeStats{90, 30}, R"({"event":"EncodeStats","frames":90,"fps":30})"},
      {EngineEvent::Bitrate{7500, 10000}, R"({"event":"Bitrate","kbps":7500,"max_kbps":10000})"},
      {EngineEvent::Notice{"ice stun"}, R"({"event":"Notice","text":"ice stun"})"},
      {EngineEvent::Fault{"set remote answer: x"}, R"({"event":"Fault","text":"set remote answer: x"})"},
      {EngineEvent::Ended{std::numeric_limits<std::uint64_t>::max()},
       R"({"event":"Ended","epoch":18446744073709551615})"},
  };
  // The comparison is of whole strings, so any change in key order or spacing fails.
  for (const auto& c : cases) EXPECT_EQ(event_json(c.event), c.line);
}

// A newline, quote, tab or backslash comes back unchanged through JSON escapes. Valid UTF-8 such
// as an em dash or ellipsis passes through as is. The lone 0xff byte, which is not UTF-8, reads
// back as U+FFFD.
TEST(EngineDriveJson, TextsStayOnOneLineAndReadBack) {
  const struct {
    std::string text;
    std::string read_back;
  } cases[] = {
      {"line one\nline \"two\"\t\\", "line one\nline \"two\"\t\\"},
      {"encode started x264 H.264 / test \u2014 \u2026", "encode started x264 H.264 / test \u2014 \u2026"},
      {std::string{"bad \xff byte"}, "bad \uFFFD byte"},
  };
  for (const auto& c : cases) {
    const std::string line = event_json(EngineEvent::Notice{c.text});
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(nlohmann::json::parse(line).at("text"), c.read_back) << line;
  }
}

// Flags{} holds the header's defaults, and designated initializers keep the defaults for fields
// they leave out. 4294967295, the largest 32-bit value, is accepted, and for a repeated --fps the
// last value, 25, wins.
TEST(EngineDriveFlags, ReadsEachFlag) {
  const struct {
    std::vector<std::string_view> args;
    Flags want;
  } cases[] = {
      {{}, Flags{}},
      {{"--codec", "hevc", "--size", "640x360", "--fps", "60", "--kbps", "8000", "--test-source"},
       Flags{VideoCodec::Hevc, 640, 360, 60, 8000, true}},
      {{"--codec", "AV1"}, Flags{.codec = VideoCodec::Av1}},
      // The engine clamps; the driver passes what it was told.
      {{"--size", "0x0", "--fps", "0", "--kbps", "4294967295"},
       Flags{.width = 0, .height = 0, .fps = 0, .kbps = 4294967295u}},
      {{"--fps", "24", "--fps", "25"}, Flags{.fps = 25}},
  };
  for (const auto& c : cases) {
    const auto flags = parse_flags(c.args);
    ASSERT_TRUE(flags.has_value()) << flags.error();
    EXPECT_EQ(*flags, c.want);
  }
}

// The size needs digits on both sides of one 'x'. A minus sign, a unit suffix or a value past
// 4294967295 fails the number parse. A value flag at the end needs a value. Anything else in a
// flag's place is reported as unknown.
TEST(EngineDriveFlags, RefusesWhatItCannotRead) {
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {{"--codec", "vp8"}, "bad value `vp8` for --codec"},
      {{"--size", "1280"}, "bad value `1280` for --size"},
      {{"--size", "1280x"}, "bad value `1280x` for --size"},
      {{"--size", "x720"}, "bad value `x720` for --size"},
      {{"--size", "1280x720x3"}, "bad value `1280x720x3` for --size"},
      {{"--fps", "-1"}, "bad value `-1` for --fps"},
      {{"--fps", "30fps"}, "bad value `30fps` for --fps"},
      {{"--kbps", "4294967296"}, "bad value `4294967296` for --kbps"},
      {{"--kbps"}, "--kbps needs a value"},
      {{"--test-source", "extra"}, "unknown argument `extra`"},
      {{"-v"}, "unknown argument `-v`"},
  };
  for (const auto& c : cases) {
    const auto flags = parse_flags(c.args);
    // Each case must fail, and with exactly the listed error text.
    ASSERT_FALSE(flags.has_value()) << c.error;
    EXPECT_EQ(flags.error(), c.error);
  }
}

// Every flag carries over into GoLive unchanged, next to the given user name and URL.
TEST(EngineDriveFlags, MakeTheGoLive) {
  const auto go = zarvo_test::engine_drive::go_live(Flags{VideoCodec::Av1, 800, 600, 15, 3000, true}, "ana",
                                                    "ws://127.0.0.1:1");
  EXPECT_EQ(go, (zarvo_rtc::engine::EngineCommand::GoLive{"ana", "ws://127.0.0.1:1", 800, 600, 15, 3000, true,
                                                           VideoCodec::Av1}));
}

}  // namespace
