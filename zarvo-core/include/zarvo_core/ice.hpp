#pragma once
// ICE server lists: the STUN/TURN servers a session's peer connections use.
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace zarvo_core::ice {

// One ICE server entry. The credential never appears in a debug text.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// The servers a session uses, in the order given. Empty is valid.
struct IceServers {
  std::vector<IceServer> ice_servers;

  // The built-in list: one entry with two public STUN servers of two
  // different providers (ports 3478 and 19302), no credentials.
  static IceServers stun_only();

  // True when any URL of any entry begins with turn: or turns: (ASCII case
  // ignored; nothing trimmed).
  bool has_turn() const;

  friend bool operator==(const IceServers&, const IceServers&) = default;
};

// IceServer { urls: [...], username: None, credential: Some(***) }: a present
// credential is shown as a fixed mask.
std::string debug_string(const IceServer& server);
// IceServers { ice_servers: [...] }
std::string debug_string(const IceServers& servers);

// What a debug text shows in place of a credential.
inline constexpr std::string_view CREDENTIAL_MASK = "***";

}  // namespace zarvo_core::ice
