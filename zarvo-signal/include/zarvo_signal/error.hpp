#pragma once
// The signaling client's failures, each with its display text.
#include <string>
#include <utility>
#include <variant>

#include <boost/system/error_code.hpp>
#include "zarvo_core/format.hpp"

namespace zarvo_signal {

class Error {
 public:
  // The base URL did not parse: "invalid signaling url: {}".
  struct Url {
    boost::system::error_code code;
  };
  // Handshake, TLS or I/O inside the WebSocket layer: "websocket: {}".
  struct WebSocket {
    boost::system::error_code code;
  };
  // An operating-system I/O failure: "io: {}".
  struct Io {
    boost::system::error_code code;
  };
  // Everything the protocol itself rejects: "protocol: {}".
  struct Protocol {
    std::string text;
  };
  using Variant = std::variant<Url, WebSocket, Io, Protocol>;

  Error(Url e) : value_(std::move(e)) {}              // NOLINT(google-explicit-constructor)
  Error(WebSocket e) : value_(std::move(e)) {}        // NOLINT(google-explicit-constructor)
  Error(Io e) : value_(std::move(e)) {}               // NOLINT(google-explicit-constructor)
  Error(Protocol e) : value_(std::move(e)) {}         // NOLINT(google-explicit-constructor)

  const Variant& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

 private:
  Variant value_;
};

std::string to_string(const Error& e);

}  // namespace zarvo_signal

