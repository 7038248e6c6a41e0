/*
 * Tests which ICE server URLs are kept and how core ICE server lists are turned into the RTC form:
 * URLs filtered one by one, missing credentials made empty, and entries left with no URL removed.
 */
#include "zarvo_rtc/ice.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zarvo_core::ice::IceServer;
using zarvo_core::ice::IceServers;
using zarvo_rtc::ice::RtcIceServer;
using zarvo_rtc::ice::rtc_ice_servers;
using zarvo_rtc::ice::usable_ice_url;

// Accepts stun:, turn: and turns: in any letter case, with nothing before the scheme. The text
// "transport=tcp", in any case and anywhere, rejects TURN and TURNS URLs only. Bare words and
// other schemes such as stuns: or http: are rejected.
TEST(UsableIceUrl, Cases) {
  const struct {
    std::string url;
    bool usable;
  } cases[] = {
      {"stun:stun.example.net:3478", true},
      {"stun:192.0.2.1:3478?transport=tcp", true},  // the TCP rule is for TURN only
      {"STUN:192.0.2.1", true},
      {"stun:", true},
      {"turn:192.0.2.1:3478", true},
      {"turn:192.0.2.1:3478?transport=udp", true},
      {"turn:192.0.2.1:3478?transport=tcp", false},
      {"TURN:192.0.2.1:3478", true},
      {"TURNS:host:5349?TRANSPORT=TCP", false},
      {"turns:192.0.2.1:5349", true},
      {"turns:192.0.2.1:443?transport=tcp", false},
      {"turn:host?x=1&transport=tcpx", false},  // "transport=tcp" anywhere
      {" turn:192.0.2.1:3478", false},
      {" stun:192.0.2.1", false},
      {"", false},
      {"stun", false},
      {"turn", false},
      {"turn 192.0.2.1", false},
      {"stuns:host", false},
      {"http://192.0.2.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_ice_url(c.url), c.usable) << '"' << c.url << '"';
  }
}

// URLs are kept as written and missing username or credential become empty strings. An entry whose
// URLs are all rejected is removed, credentials and all, and the order of the rest is kept.
TEST(RtcIceServers, Conversions) {
  const struct {
    std::string name;
    IceServers in;
    std::vector<RtcIceServer> want;
  } cases[] = {
      {"empty list", {}, {}},
      {"TCP TURN URL dropped, UDP kept with its credentials",
       {{{{"turn:192.0.2.1:3478?transport=udp", "turn:192.0.2.1:3478?transport=tcp"},
          "u",
          "secret"}}},
       {{{"turn:192.0.2.1:3478?transport=udp"}, "u", "secret"}}},
      {"upper-case URL goes out unchanged",
       {{{{"TURN:192.0.2.1:3478"}, "u", std::nullopt}}},
       {{{"TURN:192.0.2.1:3478"}, "u", ""}}},
      {"entry with only a TCP TURN URL disappears with its credentials",
       {{{{"stun:192.0.2.9"}, std::nullopt, std::nullopt},
         {{"turn:192.0.2.1:3478?transport=tcp"}, "u", "secret"},
         {{"turns:192.0.2.2:5349"}, "v", "w"}}},
       {{{"stun:192.0.2.9"}, "", ""}, {{"turns:192.0.2.2:5349"}, "v", "w"}}},
      {"entries that keep nothing give an empty list",
       {{{{"", " stun:x", "stuns:host", "turn"}, "u", "p"}, {{}, std::nullopt, std::nullopt}}},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtc_ice_servers(c.in), c.want) << c.name;
  }
}

TEST(RtcIceServers, BuiltInStunListPassesWhole) {
  const auto stun = IceServers::stun_only();
  ASSERT_EQ(stun.ice_servers.size(), 1u);
  // The built-in list holds one entry with two URLs, and the conversion must keep both with empty
  // credentials.
  const std::vector<RtcIceServer> want{{stun.ice_servers[0].urls, "", ""}};
  EXPECT_EQ(want[0].urls.size(), 2u);
  EXPECT_EQ(rtc_ice_servers(stun), want);
}

}  // namespace
