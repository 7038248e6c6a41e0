/*
 * Tests the ICE server list. has_turn is true when any url of any entry begins with turn: or
 * turns:, in any letter case. stun_only gives one entry holding two STUN urls without credentials,
 * from different domains. debug_string masks the credential.
 */
#include "zarvo_core/ice.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using zarvo_core::ice::IceServer;
using zarvo_core::ice::IceServers;

// Builds an entry with the given urls and no username or credential.
IceServer urls_only(std::vector<std::string> urls) { return IceServer{std::move(urls), std::nullopt, std::nullopt}; }

TEST(IceServersHasTurn, LooksForTurnSchemesOnly) {
  struct Case {
    std::string name;
    IceServers list;
    bool turn;
  };
  // The scheme must start the url and be followed by a colon, so a leading space, a bare "turn" or
  // "stun:turn:1" does not count.
  const Case cases[] = {
      {"empty list", {}, false},
      {"entry without urls", {{urls_only({})}}, false},
      {"built-in list", IceServers::stun_only(), false},
      {"turn without colon", {{urls_only({"turn"})}}, false},
      {"empty url", {{urls_only({""})}}, false},
      {"upper case", {{urls_only({"TURN:192.0.2.1:3478"})}}, true},
      {"turns", {{urls_only({"turns:192.0.2.1:5349"})}}, true},
      {"mixed case turns", {{urls_only({"TuRnS:192.0.2.1:5349"})}}, true},
      {"tcp transport", {{urls_only({"turn:192.0.2.1:3478?transport=tcp"})}}, true},
      {"leading space", {{urls_only({" turn:192.0.2.1:3478"})}}, false},
      {"turn in the middle", {{urls_only({"stun:turn:1"})}}, false},
      {"last url of last entry",
       {{urls_only({"stun:192.0.2.1:3478", ""}), urls_only({"stun:192.0.2.2:3478", "turn:192.0.2.3:3478"})}},
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.list.has_turn(), c.turn) << c.name;
  }
}

TEST(IceServersStunOnly, TwoPublicStunServersOfDifferentProviders) {
  const IceServers list = IceServers::stun_only();
  ASSERT_EQ(list.ice_servers.size(), 1u);
  const IceServer& entry = list.ice_servers[0];
  EXPECT_FALSE(entry.username.has_value());
  EXPECT_FALSE(entry.credential.has_value());
  ASSERT_EQ(entry.urls.size(), 2u);
  // Ports are expected by position: 3478 for the first url and 19302 for the second.
  const std::string ports[] = {"3478", "19302"};
  std::string domains[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& url = entry.urls[i];
    SCOPED_TRACE(url);
    ASSERT_TRUE(url.starts_with("stun:"));
    // The port follows the last colon, and the host lies between "stun:" and that colon.
    const std::size_t colon = url.rfind(':');
    EXPECT_EQ(url.substr(colon + 1), ports[i]);
    const std::string host = url.substr(5, colon - 5);
    ASSERT_FALSE(host.empty());
    // The provider is the registered domain: the last two labels.
    const std::size_t dot = host.rfind('.', host.rfind('.') - 1);
    domains[i] = host.substr(dot == std::string::npos ? 0 : dot + 1);
  }
  // Two urls on the same domain would fail this check.
  EXPECT_NE(domains[0], domains[1]);
}

TEST(IceServerDebug, MasksTheCredential) {
  // A TURN entry with a username and a password containing quotes, then a STUN entry with neither.
  const IceServers list{{IceServer{{"turn:192.0.2.1:3478?transport=udp"}, "alice", "s3cr3t-\"pw\""},
                         IceServer{{"stun:192.0.2.1:3478"}, std::nullopt, std::nullopt}}};
  const std::string text = zarvo_core::ice::debug_string(list);
  EXPECT_EQ(text,
            "IceServers { ice_servers: [IceServer { urls: [\"turn:192.0.2.1:3478?transport=udp\"], "
            "username: Some(\"alice\"), credential: Some(***) }, IceServer { urls: [\"stun:192.0.2.1:3478\"], "
            "username: None, credential: None }] }");
  // The password must not appear anywhere in the text.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  // An empty credential is present too, and masked the same way.
  EXPECT_EQ(zarvo_core::ice::debug_string(IceServer{{}, std::nullopt, ""}),
            "IceServer { urls: [], username: None, credential: Some(***) }");
}

}  // namespace
