/*
 * Turns an Error into display text by visiting its variant: URL, WebSocket and I/O errors show
 * their error_code message after a prefix, and protocol errors show their own text.
 */
#include "zarvo_signal/error.hpp"

namespace zarvo_signal {

std::string to_string(const Error& e) {
  struct Text {
    std::string operator()(const Error::Url& v) const { return "invalid signaling url: " + v.code.message(); }
    std::string operator()(const Error::WebSocket& v) const { return "websocket: " + v.code.message(); }
    std::string operator()(const Error::Io& v) const { return "io: " + v.code.message(); }
    std::string operator()(const Error::Protocol& v) const { return "protocol: " + v.text; }
  };
  return std::visit(Text{}, e.value());
}

}  // namespace zarvo_signal
