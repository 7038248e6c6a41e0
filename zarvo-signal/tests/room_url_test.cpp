/*
 * Checks room_ws_url, which turns a signaling base URL and a RoomCode into that room's WebSocket
 * URL, and the display text of zarvo_signal::Error. The accepted cases fix the scheme mapping,
 * trimming, path joining and removal of default ports. The rejected cases fix which inputs give a
 * Url error and which a Protocol error.
 */
#include <string>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/url/grammar/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarvo_signal/client.hpp"

namespace {

using zarvo_core::id::RoomCode;
using zarvo_signal::Error;
using zarvo_signal::room_ws_url;

// The parse result is dereferenced unchecked, so every case relies on "K7M2QX" being a valid code.
RoomCode k7m2qx() { return *RoomCode::parse("K7M2QX"); }

TEST(RoomWsUrl, BuildsTheRoomUrl) {
  struct Case {
    const char* base;
    const char* room_url;
  };
  const Case cases[] = {
      {"wss://host", "wss://host/rooms/K7M2QX/ws"},
      {"https://host/", "wss://host/rooms/K7M2QX/ws"},
      {"  http://host:8080/api/  ", "ws://host:8080/api/rooms/K7M2QX/ws"},
      {"wss://host/a/ws/", "wss://host/a/ws"},
      {"wss://host/news", "wss://host/news/rooms/K7M2QX/ws"},
      {"wss://host/?k=1", "wss://host/rooms/K7M2QX/ws?k=1"},
      {"HTTPS://host", "wss://host/rooms/K7M2QX/ws"},
      {"wss://host/ws", "wss://host/ws"},
      {"wss://host/ws/ws/", "wss://host/ws/ws"},
      {"ws://host/a///", "ws://host/a/rooms/K7M2QX/ws"},
      // every kind of white space around it, not only ASCII
      {"\t\xE3\x80\x80wss://host\xC2\xA0\n", "wss://host/rooms/K7M2QX/ws"},
      // a port equal to the scheme's default is dropped, another kept
      {"wss://host:443/x", "wss://host/x/rooms/K7M2QX/ws"},
      {"http://host:80", "ws://host/rooms/K7M2QX/ws"},
      {"https://host:80", "wss://host:80/rooms/K7M2QX/ws"},
      {"ws://host:/", "ws://host/rooms/K7M2QX/ws"},
      // user info, query and fragment come along unchanged
      {"https://u:p@host/base/?a=1&b=2#top", "wss://u:p@host/base/rooms/K7M2QX/ws?a=1&b=2#top"},
      {"ws://[::1]:8787", "ws://[::1]:8787/rooms/K7M2QX/ws"},
  };
  for (const auto& c : cases) {
    auto url = room_ws_url(c.base, k7m2qx());
    ASSERT_TRUE(url.has_value()) << c.base << ": " << to_string(url.error());
    EXPECT_EQ(url->buffer(), c.room_url) << c.base;
  }
}

TEST(RoomWsUrl, RejectsWhatIsNoSignalingUrl) {
  struct Case {
    const char* base;
    bool url_error;       // else a protocol error
    const char* display;  // the whole display text, when fixed by us
  };
  // Only the ftp and file schemes reach a Protocol error naming the scheme in lower case. Blank
  // input, a missing scheme, a space in the host and a port above 65535 give Url errors.
  const Case cases[] = {
      {"ftp://host", false, "protocol: unsupported scheme ftp"},
      {"FILE:///tmp/x", false, "protocol: unsupported scheme file"},
      {"", true, nullptr},
      {" \t\n\xE3\x80\x80 ", true, nullptr},
      {"host/path", true, nullptr},
      {"wss://ho st/", true, nullptr},
      {"ws://host:65536", true, nullptr},
  };
  for (const auto& c : cases) {
    auto url = room_ws_url(c.base, k7m2qx());
    // The streamed text is evaluated only when the assertion fails, that is when url holds a
    // value, so url->buffer() is valid there.
    ASSERT_FALSE(url.has_value()) << c.base << " gave " << url->buffer();
    if (c.url_error) {
      EXPECT_TRUE(std::holds_alternative<Error::Url>(url.error().value())) << c.base;
      EXPECT_TRUE(to_string(url.error()).starts_with("invalid signaling url: ")) << to_string(url.error());
    } else {
      EXPECT_TRUE(std::holds_alternative<Error::Protocol>(url.error().value())) << c.base;
    }
    if (c.display != nullptr) {
      EXPECT_EQ(to_string(url.error()), c.display);
    }
  }
}

TEST(SignalError, DisplayTextNestsTheCarriedText) {
  struct Case {
    Error error;
    std::string display;
  };
  // Each kind prefixes its own tag to the carried text or error_code message, and fmt formatting
  // must match to_string exactly.
  const boost::system::error_code refused{boost::asio::error::connection_refused};
  const boost::system::error_code mismatch{boost::urls::grammar::error::mismatch};
  const Case cases[] = {
      {Error{Error::Url{mismatch}}, "invalid signaling url: " + mismatch.message()},
      {Error{Error::WebSocket{refused}}, "websocket: " + refused.message()},
      {Error{Error::Io{refused}}, "io: " + refused.message()},
      {Error{Error::Protocol{"timeout waiting for welcome from ws://x"}},
       "protocol: timeout waiting for welcome from ws://x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

}  // namespace
