#pragma once
// Errors of the protocol types.
#include <string>
#include <variant>

#include "zarvo_core/format.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_core/json.hpp"

namespace zarvo_core::error {

namespace detail {
struct InvalidRoomCode {
  friend bool operator==(const InvalidRoomCode&, const InvalidRoomCode&) = default;
};
struct InvalidPeerId {
  friend bool operator==(const InvalidPeerId&, const InvalidPeerId&) = default;
};
struct Protocol {
  std::string text;
  friend bool operator==(const Protocol&, const Protocol&) = default;
};
struct RoomFull {
  id::RoomCode room;
  friend bool operator==(const RoomFull&, const RoomFull&) = default;
};
struct Json {
  json::ReadError error;
  friend bool operator==(const Json&, const Json&) = default;
};
using ErrorVariant = std::variant<InvalidRoomCode, InvalidPeerId, Protocol, RoomFull, Json>;
}  // namespace detail

// The error of the protocol types. A variant: inspect it with std::get_if,
// std::holds_alternative or std::visit.
class Error : public detail::ErrorVariant {
 public:
  using InvalidRoomCode = detail::InvalidRoomCode;
  using InvalidPeerId = detail::InvalidPeerId;
  using Protocol = detail::Protocol;
  using RoomFull = detail::RoomFull;
  using Json = detail::Json;

  using detail::ErrorVariant::ErrorVariant;
  using detail::ErrorVariant::operator=;
};

// "invalid room code", "invalid peer id", "protocol: {}", "room {} is full",
// or the JSON error's own text.
std::string to_string(const Error& e);

}  // namespace zarvo_core::error

