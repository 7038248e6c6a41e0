#pragma once
// The signaling client's failures, each with its display text.
#include <string>
#include <utility>
#include <variant>

#include <boost/system/error_code.hpp>
#include "zarvo_core/error_of.hpp"
#include "zarvo_core/format.hpp"

namespace zarvo_signal {

struct ErrorKinds {
  // The base URL did not parse: "invalid signaling url: {}".
  struct Url {
    boost::system::error_code code;
    friend bool operator==(const Url&, const Url&) = default;
  };
  // Handshake, TLS or I/O inside the WebSocket layer: "websocket: {}".
  struct WebSocket {
    boost::system::error_code code;
    friend bool operator==(const WebSocket&, const WebSocket&) = default;
  };
  // An operating-system I/O failure: "io: {}".
  struct Io {
    boost::system::error_code code;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // Everything the protocol itself rejects: "protocol: {}".
  struct Protocol {
    std::string text;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };

  using Value = std::variant<Url, WebSocket, Io, Protocol>;
};

class Error : public zarvo_core::ErrorOf<ErrorKinds> {
 public:
  using ErrorOf::ErrorOf;
};

// The variant's text around what it carries, as listed above.
std::string to_string(const Error& e);

}  // namespace zarvo_signal

