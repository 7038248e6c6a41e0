#pragma once
// Errors of the protocol types.
#include <string>
#include <utility>
#include <variant>

#include "zarvo_core/error_of.hpp"
#include "zarvo_core/format.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_core/json.hpp"

namespace zarvo_core::error {

// The error of the protocol types.
struct ErrorKinds {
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
  // An error of the JSON reader.
  struct Json {
    json::ReadError error;
    friend bool operator==(const Json&, const Json&) = default;
  };

  using Value = std::variant<InvalidRoomCode, InvalidPeerId, Protocol, RoomFull, Json>;
};

class Error : public zarvo_core::ErrorOf<ErrorKinds> {
 public:
  using ErrorOf::ErrorOf;
};

// "invalid room code", "invalid peer id", "protocol: {}", "room {} is full",
// or the JSON error's own text.
std::string to_string(const Error& e);

}  // namespace zarvo_core::error

