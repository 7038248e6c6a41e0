// Which ICE server URIs the stack looks up before webrtcbin gets them, and
// the URI it then gives: the host alone is replaced, credentials, port and
// transport stay.
#include "ice_servers.hpp"

#include <gtest/gtest.h>

namespace zarvo_rtc::webrtc::detail {
namespace {

TEST(IceServers, HostsToLookUpAndTheUrisGivenAtTheirAddress) {
  struct Case {
    std::string uri;
    std::optional<std::string> host;  // none: webrtcbin gets the URI as it is
    std::string address;
    std::string given;
  };
  const Case cases[] = {
      {"stun://stun.l.google.com:19302", "stun.l.google.com", "192.0.2.7", "stun://192.0.2.7:19302"},
      {"stun://stun.example.org", "stun.example.org", "192.0.2.7", "stun://192.0.2.7"},
      {"stun://stun.example.org:3478", "stun.example.org", "2001:db8::7", "stun://[2001:db8::7]:3478"},
      {"turn://us%40er:p%3Ass@turn.example.org:3478?transport=udp", "turn.example.org", "192.0.2.9",
       "turn://us%40er:p%3Ass@192.0.2.9:3478?transport=udp"},
      {"turn://:@turn.example.org?transport=udp", "turn.example.org", "192.0.2.9", "turn://:@192.0.2.9?transport=udp"},
      // Addresses already, and TLS, which needs the name.
      {"stun://192.0.2.1:3478", std::nullopt, "", ""},
      {"stun://[2001:db8::1]:3478", std::nullopt, "", ""},
      {"turn://user:pass@192.0.2.1:3478?transport=udp", std::nullopt, "", ""},
      {"turns://user:pass@turn.example.org:5349", std::nullopt, "", ""},
      // Nothing to look up.
      {"stun://", std::nullopt, "", ""},
      {"stun://:3478", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(lookup_host(c.uri), c.host);
    if (c.host) {
      EXPECT_EQ(with_address(c.uri, c.address), c.given);
    }
  }
}

}  // namespace
}  // namespace zarvo_rtc::webrtc::detail
