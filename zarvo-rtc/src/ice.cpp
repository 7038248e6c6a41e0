/*
 * Filters ICE server lists down to URLs usable here: stun, turn and turns, except TCP transport. A
 * server whose URLs are all filtered out is dropped entirely.
 */
#include "zarvo_rtc/ice.hpp"

#include <algorithm>

namespace zarvo_rtc::ice {

bool usable_ice_url(std::string_view url) {
  if (url.empty()) {
    return false;
  }
  // ASCII-only lowering makes prefixes case-insensitive, so "STUN:host" passes.
  std::string lower(url);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // Anything shorter than the five-byte scheme prefixes is rejected, for example "stun".
  if (lower.size() < 5) {
    return false;
  }
  if (lower.starts_with("stun:")) {
    return true;
  }
  if (lower.starts_with("turn:") || lower.starts_with("turns:")) {
    // "transport=tcp" anywhere rejects the URL, for example "turn:h:3478?transport=tcp".
    return lower.find("transport=tcp") == std::string::npos;
  }
  return false;
}

std::optional<RtcIceServer> rtc_ice_server(const zarvo_core::ice::IceServer& server) {
  RtcIceServer out;
  for (const auto& url : server.urls) {
    if (usable_ice_url(url)) {
      out.urls.push_back(url);
    }
  }
  if (out.urls.empty()) {
    return std::nullopt;
  }
  // Missing username or credential become empty strings.
  out.username = server.username.value_or("");
  out.credential = server.credential.value_or("");
  return out;
}

std::vector<RtcIceServer> rtc_ice_servers(const zarvo_core::ice::IceServers& servers) {
  std::vector<RtcIceServer> out;
  for (const auto& server : servers.ice_servers) {
    if (auto record = rtc_ice_server(server)) {
      out.push_back(std::move(*record));
    }
  }
  return out;
}

}  // namespace zarvo_rtc::ice
