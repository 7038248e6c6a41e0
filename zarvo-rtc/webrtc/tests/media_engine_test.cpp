#include <gtest/gtest.h>

#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::webrtc {
namespace {

CodecCapability opus() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}; }
CodecCapability h264() {
  return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
          {{"nack", ""}, {"nack", "pli"}}};
}

TEST(MediaEngine, KeepsRegistrationsInOrder) {
  MediaEngine engine;
  ASSERT_TRUE(engine.register_codec(opus(), 111, MediaKind::Audio));
  ASSERT_TRUE(engine.register_codec(h264(), 102, MediaKind::Video));
  auto second = h264();
  second.sdp_fmtp_line = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f";
  ASSERT_TRUE(engine.register_codec(second, 103, MediaKind::Video));
  ASSERT_EQ(engine.codecs().size(), 3u);
  EXPECT_EQ(engine.codecs()[0].payload_type, 111);
  EXPECT_EQ(engine.codecs()[0].kind, MediaKind::Audio);
  EXPECT_EQ(engine.codecs()[2].payload_type, 103);
  EXPECT_EQ(engine.codecs()[2].capability, second);
}

TEST(MediaEngine, RejectsWhatTheStackCannotCarry) {
  auto with_fmtp = [](std::string line) {
    auto c = h264();
    c.sdp_fmtp_line = std::move(line);
    return c;
  };
  struct Case {
    const char* name;
    CodecCapability capability;
    std::uint8_t payload_type;
    MediaKind kind;
    const char* error;
  };
  const Case cases[] = {
      {"payload type in use", h264(), 111, MediaKind::Video, "payload type 111 is already registered"},
      {"payload type above 127", h264(), 128, MediaKind::Video, "payload type 128 is outside 0 to 127"},
      {"video codec as audio", h264(), 100, MediaKind::Audio, "codec video/H264 is not an audio codec"},
      {"audio codec as video", opus(), 100, MediaKind::Video, "codec audio/opus is not a video codec"},
      {"no subtype", {"video/", 90000, 0, "", {}}, 100, MediaKind::Video, "codec video/ is not a video codec"},
      {"no clock rate", {"video/VP8", 0, 0, "", {}}, 100, MediaKind::Video, "codec video/VP8 has no clock rate"},
      {"parameter without value", with_fmtp("packetization-mode"), 100, MediaKind::Video,
       "format parameters \"packetization-mode\" cannot be carried"},
      {"empty parameter", with_fmtp("a=1;;b=2"), 100, MediaKind::Video, "format parameters \"a=1;;b=2\" cannot be carried"},
      {"reserved name", with_fmtp("payload=96"), 100, MediaKind::Video,
       "format parameters \"payload=96\" cannot be carried"},
      {"space in value", with_fmtp("x=a b"), 100, MediaKind::Video, "format parameters \"x=a b\" cannot be carried"},
  };
  for (const auto& c : cases) {
    MediaEngine engine;
    ASSERT_TRUE(engine.register_codec(opus(), 111, MediaKind::Audio));
    const auto result = engine.register_codec(c.capability, c.payload_type, c.kind);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(to_string(result.error()), c.error) << c.name;
    EXPECT_EQ(engine.codecs().size(), 1u) << c.name;
  }
}

TEST(IceServerUri, BuildsTheStackForm) {
  struct Case {
    const char* url;
    const char* username;
    const char* credential;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"stun:stun.example.org:19302", "", "", "stun://stun.example.org:19302"},
      {"STUN:192.0.2.1", "u", "p", "stun://192.0.2.1"},
      {"stun:192.0.2.1:3478?transport=tcp", "", "", "stun://192.0.2.1:3478"},
      {"turn:192.0.2.1:3478", "user", "pass", "turn://user:pass@192.0.2.1:3478?transport=udp"},
      {"TURN:192.0.2.1:3478?TRANSPORT=UDP", "user", "pass", "turn://user:pass@192.0.2.1:3478?transport=udp"},
      {"turn:192.0.2.1:3478?transport=tcp", "user", "pass", "turn://user:pass@192.0.2.1:3478?transport=tcp"},
      {"turns:turn.example.org:5349", "1700000000:alice", "a/b+c=", "turns://1700000000%3Aalice:a%2Fb%2Bc%3D@turn.example.org:5349"},
      {"turn:[2001:db8::1]:3478", "", "", "turn://:@[2001:db8::1]:3478?transport=udp"},
      {"turn:host", "us er@x", "p:w%", "turn://us%20er%40x:p%3Aw%25@host?transport=udp"},
      {"turn:192.0.2.1?transport=sctp", "u", "p", std::nullopt},
      {"stuns:192.0.2.1", "", "", std::nullopt},
      {"http://192.0.2.1", "", "", std::nullopt},
      {"turn:", "u", "p", std::nullopt},
      {"stun:user@192.0.2.1", "", "", std::nullopt},
      {"stun:192.0.2.1/path", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ice_server_uri(c.url, c.username, c.credential), c.expected) << c.url;
  }
}

TEST(PeerConnectionState, DisplayTexts) {
  const std::pair<PeerConnectionState, std::string_view> cases[] = {
      {PeerConnectionState::Unspecified, "Unspecified"}, {PeerConnectionState::New, "new"},
      {PeerConnectionState::Connecting, "connecting"},   {PeerConnectionState::Connected, "connected"},
      {PeerConnectionState::Disconnected, "disconnected"}, {PeerConnectionState::Failed, "failed"},
      {PeerConnectionState::Closed, "closed"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(to_string(state), text);
}

}  // namespace
}  // namespace zarvo_rtc::webrtc
