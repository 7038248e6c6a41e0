/*
 * Provides a STUN-only ICE configuration, detects whether any configured URL uses TURN, and
 * renders servers as debug text. In that text the username is shown quoted but the credential is
 * replaced by a mask.
 */
#include "zarvo_core/ice.hpp"

#include "zarvo_core/text.hpp"

namespace zarvo_core::ice {

IceServers IceServers::stun_only() {
  return IceServers{{IceServer{{"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302"}, {}, {}}}};
}

bool IceServers::has_turn() const {
  for (const auto& server : ice_servers) {
    for (const auto& url : server.urls) {
      // Only the first six characters matter, which is enough for "turns:". Folding them to lower
      // case makes "TURN:" and "Turns:" count as TURN too.
      std::string lower = url.substr(0, 6);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lower.starts_with("turn:") || lower.starts_with("turns:")) return true;
    }
  }
  return false;
}

std::string debug_string(const IceServer& server) {
  std::string out = "IceServer { urls: [";
  for (std::size_t i = 0; i < server.urls.size(); ++i) {
    if (i != 0) out += ", ";
    text::append_quoted(out, server.urls[i]);
  }
  out += "], username: ";
  if (server.username) {
    out += "Some(";
    text::append_quoted(out, *server.username);
    out += ')';
  } else {
    out += "None";
  }
  out += ", credential: ";
  if (server.credential) {
    out += "Some(";
    // Only the mask is written, never the credential itself, so the secret does not appear in the
    // output.
    out += CREDENTIAL_MASK;
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::string debug_string(const IceServers& servers) {
  std::string out = "IceServers { ice_servers: [";
  for (std::size_t i = 0; i < servers.ice_servers.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_string(servers.ice_servers[i]);
  }
  out += "] }";
  return out;
}

}  // namespace zarvo_core::ice
