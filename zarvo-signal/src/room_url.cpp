/*
 * Turns a base URL into the WebSocket URL of a room. The trimmed text is parsed and its port
 * checked and normalized, http is mapped to ws and https to wss, and /rooms/<code>/ws is appended
 * to the path unless the path already ends in /ws.
 */
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "zarvo_core/text.hpp"
#include "zarvo_signal/client.hpp"

namespace zarvo_signal {

std::expected<boost::urls::url, Error> room_ws_url(std::string_view base, const zarvo_core::id::RoomCode& room) {
  auto parsed = boost::urls::parse_uri(zarvo_core::text::trim_white_space(base));
  if (!parsed) {
    return std::unexpected(Error{Error::Url{parsed.error()}});
  }
  boost::urls::url url{*parsed};
  // As a WHATWG parser reads special URLs: lower-case scheme, a port that is
  // out of range fails, an empty or default port is dropped.
  url.normalize_scheme();
  const auto scheme = url.scheme_id();
  if (url.has_port()) {
    const std::string_view port = url.port();
    // port_number() is 0 when the digits don't fit in 16 bits, so a port with any nonzero digit
    // that still reads as 0 has overflowed: "70000" fails, while "0" or "00" pass.
    if (!port.empty() && url.port_number() == 0 && port.find_first_not_of('0') != std::string_view::npos) {
      return std::unexpected(Error{Error::Url{boost::urls::grammar::error::out_of_range}});
    }
    const auto known = boost::urls::default_port(scheme);
    if (port.empty() || (known != 0 && url.port_number() == known)) {
      url.remove_port();
    }
  }

  switch (scheme) {
    case boost::urls::scheme::ws:
    case boost::urls::scheme::wss:
      break;
    case boost::urls::scheme::http:
      url.set_scheme_id(boost::urls::scheme::ws);
      break;
    case boost::urls::scheme::https:
      url.set_scheme_id(boost::urls::scheme::wss);
      break;
    default:
      return std::unexpected(Error{Error::Protocol{fmt::format("unsupported scheme {}", std::string_view{url.scheme()})}});
  }

  std::string_view path = url.encoded_path();
  while (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  std::string new_path;
  if (path.empty()) {
    new_path = fmt::format("/rooms/{}/ws", room.as_str());
  } else if (path.size() > 2 && path.ends_with("/ws")) {
    new_path = path;
  } else {
    new_path = fmt::format("{}/rooms/{}/ws", path, room.as_str());
  }
  if (!new_path.starts_with('/')) {
    new_path.insert(0, 1, '/');  // a special URL's path always starts with "/"
  }
  url.set_encoded_path(new_path);
  return url;
}

}  // namespace zarvo_signal
