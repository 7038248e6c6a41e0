#include "zarvo_signal/error.hpp"

#include <type_traits>

namespace zarvo_signal {

std::string to_string(const Error& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Error::Url>) {
          return "invalid signaling url: " + v.code.message();
        } else if constexpr (std::is_same_v<V, Error::WebSocket>) {
          return "websocket: " + v.code.message();
        } else if constexpr (std::is_same_v<V, Error::Io>) {
          return "io: " + v.code.message();
        } else {
          return "protocol: " + v.text;
        }
      },
      e.value());
}

}  // namespace zarvo_signal
