#pragma once
// The ICE servers a viewer's peer connection is configured with: the session's
// list, filtered to STUN and to TURN over UDP or TLS.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/ice.hpp"

namespace zarvo_rtc::ice {

// One ICE server as the WebRTC layer takes it; absent values are empty texts.
// Holds a credential: never log it.
struct RtcIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  friend bool operator==(const RtcIceServer&, const RtcIceServer&) = default;
};

// Whether a peer connection may use this URL: stun: always, turn: and turns:
// unless they ask for transport=tcp; nothing else. Schemes and the transport
// parameter compare without regard to ASCII case; nothing is trimmed.
bool usable_ice_url(std::string_view url);

// The entry with only its usable URLs (unchanged, in order), or none when no
// URL is usable.
std::optional<RtcIceServer> rtc_ice_server(const zarvo_core::ice::IceServer& server);

// Every entry that keeps a URL, in order. May be empty: the connection then
// gathers host candidates only.
std::vector<RtcIceServer> rtc_ice_servers(const zarvo_core::ice::IceServers& servers);

}  // namespace zarvo_rtc::ice
