#include "zarvo_core/error.hpp"

namespace zarvo_core::error {

std::string to_string(const JsonError& e) {
  if (!e.position) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.position->line, e.position->column);
}

std::string to_string(const Error& e) {
  struct Text {
    std::string operator()(const Error::InvalidRoomCode&) const { return "invalid room code"; }
    std::string operator()(const Error::InvalidPeerId&) const { return "invalid peer id"; }
    std::string operator()(const Error::Protocol& p) const { return fmt::format("protocol: {}", p.text); }
    std::string operator()(const Error::RoomFull& r) const { return fmt::format("room {} is full", r.room); }
    std::string operator()(const Error::Json& j) const { return to_string(j.error); }
  };
  return std::visit(Text{}, static_cast<const detail::ErrorVariant&>(e));
}

}  // namespace zarvo_core::error
