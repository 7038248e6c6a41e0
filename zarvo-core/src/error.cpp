/*
 * Renders an error as one line of text by visiting whichever alternative it holds. A JSON error
 * defers to the JSON module's own formatting, so it carries a line and column when one was
 * recorded.
 */
#include "zarvo_core/error.hpp"

namespace zarvo_core::error {

std::string to_string(const Error& e) {
  struct Text {
    std::string operator()(const Error::InvalidRoomCode&) const { return "invalid room code"; }
    std::string operator()(const Error::InvalidPeerId&) const { return "invalid peer id"; }
    std::string operator()(const Error::Protocol& p) const { return fmt::format("protocol: {}", p.text); }
    std::string operator()(const Error::RoomFull& r) const { return fmt::format("room {} is full", r.room); }
    std::string operator()(const Error::Json& j) const { return json::to_string(j.error); }
  };
  return std::visit(Text{}, e.value());
}

}  // namespace zarvo_core::error
