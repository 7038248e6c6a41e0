#include "zarvo_core/protocol.hpp"

namespace zarvo_core::protocol {

std::expected<ServerMsg, error::JsonError> ServerMsg::from_json(std::string_view) {
  return std::unexpected(error::JsonError{"reader not ready", std::nullopt});
}

}  // namespace zarvo_core::protocol
