/*
 * Reads the signalling URL from ZARVO_SIGNAL_URL if it is valid UTF-8 and not blank after
 * trimming, else the default, and turns a ws or wss URL into its http or https origin.
 */
#include "zarvo_core/urls.hpp"

#include <cstdlib>

#include "zarvo_core/text.hpp"

namespace zarvo_core::urls {

std::string signal_url() {
  if (const char* value = std::getenv("ZARVO_SIGNAL_URL")) {
    const std::string_view text{value};
    if (text::is_valid_utf8(text)) {
      const std::string_view trimmed = text::trim_white_space(text);
      if (!trimmed.empty()) return std::string{trimmed};
    }
  }
  return std::string{DEFAULT_SIGNAL_URL};
}

std::string watch_origin(std::string_view signal_url) {
  std::string_view url = text::trim_white_space(signal_url);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.starts_with("wss://")) return "https://" + std::string{url.substr(6)};
  if (url.starts_with("ws://")) return "http://" + std::string{url.substr(5)};
  return std::string{url};
}

}  // namespace zarvo_core::urls
