#pragma once
// Room codes, participant identifiers and roles: the names the signaling
// service and the application use for rooms and the people in them.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zarvo_core/format.hpp"

namespace zarvo_core::error {
class Error;
}

namespace zarvo_core::id {

// A room's name: exactly six symbols of ALPHABET. Every value that exists
// holds the invariant: parse and generate make codes; a default-made one
// (only there so that messages and channels can hold default values) is 000000.
class RoomCode {
 public:
  RoomCode() { symbols_.fill('0'); }

  static constexpr std::string_view ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  static constexpr std::size_t LENGTH = 6;

  // Reads a code typed by a person or sent by the service: drops Unicode white
  // space and hyphens, upper-cases ASCII letters, reads I and L as 1 and O as 0.
  // The result must be six symbols of the alphabet; the only error is
  // error::Error::InvalidRoomCode.
  static std::expected<RoomCode, error::Error> parse(std::string_view text);

  // A fresh code: six symbols, each uniform over the alphabet, drawn from the
  // process's cryptographically secure generator. Thread-safe; cannot fail.
  static RoomCode generate();

  // The six symbols.
  std::string_view as_str() const { return {symbols_.data(), symbols_.size()}; }

  friend bool operator==(const RoomCode&, const RoomCode&) = default;
  friend auto operator<=>(const RoomCode&, const RoomCode&) = default;

 private:
  explicit RoomCode(const std::array<char, LENGTH>& symbols) : symbols_(symbols) {}
  std::array<char, LENGTH> symbols_;
};

// Display text: the six symbols ("K7M2QX").
std::string to_string(const RoomCode& code);
// Debug text: RoomCode("K7M2QX").
std::string debug_string(const RoomCode& code);

// A participant identifier handed out by the signaling service. Opaque: never
// checked or normalised, compared byte for byte.
class PeerId {
 public:
  PeerId() = default;
  explicit PeerId(std::string text) : text_(std::move(text)) {}

  const std::string& as_str() const { return text_; }

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  std::string text_;
};

// Debug text: PeerId("p1"), the identifier escaped as a string literal.
std::string debug_string(const PeerId& id);

// A participant's role. The application always joins as Host.
enum class Role : std::uint8_t { Host, Guest };

// Debug text: "Host" or "Guest".
std::string_view debug_string(Role role);

}  // namespace zarvo_core::id

template <>
struct std::hash<zarvo_core::id::PeerId> {
  std::size_t operator()(const zarvo_core::id::PeerId& id) const noexcept {
    return std::hash<std::string>{}(id.as_str());
  }
};

// RoomCode::parse's error type, complete for every user of this header.
#include "zarvo_core/error.hpp"  // IWYU pragma: export
