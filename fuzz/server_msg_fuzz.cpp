// ServerMsg::from_json on arbitrary bytes: it must return a message or one
// error, and a message's debug text must not depend on any ICE credential.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarvo_core/protocol.hpp"

using zarvo_core::protocol::ServerMsg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  const auto msg = ServerMsg::from_json(text);
  if (!msg) {
    if (zarvo_core::json::to_string(msg.error()).empty()) std::abort();
    return 0;
  }
  const std::string debug = debug_string(*msg);
  if (const auto* welcome = std::get_if<ServerMsg::Welcome>(&*msg)) {
    ServerMsg::Welcome other = *welcome;
    bool any = false;
    for (auto& server : other.ice.ice_servers) {
      if (server.credential) {
        *server.credential = "\x01" "another credential" "\x02";
        any = true;
      }
    }
    if (any && debug_string(ServerMsg{other}) != debug) std::abort();
  }
  return 0;
}
