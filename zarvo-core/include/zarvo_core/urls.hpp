#pragma once
// The signaling service's base URL and the web origin of its watch page.
#include <string>
#include <string_view>

namespace zarvo_core::urls {

// The hosted signaling service: wss:// and a host, no port, path or slash.
inline constexpr std::string_view DEFAULT_SIGNAL_URL = "wss://signal.zarvo.app";

// ZARVO_SIGNAL_URL trimmed of Unicode white space when it is set, valid UTF-8
// and not blank; DEFAULT_SIGNAL_URL otherwise. Reads the environment each call.
std::string signal_url();

// The web origin that matches a signaling URL: trimmed, trailing slashes
// removed, wss:// -> https://, ws:// -> http://; anything else as is.
std::string watch_origin(std::string_view signal_url);

}  // namespace zarvo_core::urls
