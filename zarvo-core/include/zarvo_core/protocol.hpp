#pragma once
// The signaling messages and their JSON form. ClientMsg goes from the
// application to the service, ServerMsg comes back. Both are variants:
//   if (auto* w = std::get_if<ServerMsg::Welcome>(&msg)) ...
//   std::visit(overloaded{...}, msg);
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarvo_core/error.hpp"
#include "zarvo_core/ice.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_core/json.hpp"

namespace zarvo_core::protocol {

// A participant's media flags.
struct MediaState {
  bool screen = false;
  bool camera = false;
  bool mic = false;
  friend bool operator==(const MediaState&, const MediaState&) = default;
};

// A participant as the service announces it.
struct PeerInfo {
  id::PeerId id;
  std::string name;
  id::Role role = id::Role::Guest;
  MediaState media;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

namespace client_msg {
struct Hello {
  std::string name;
  id::Role role = id::Role::Host;
  std::uint32_t v = 1;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Offer {
  id::PeerId to;
  std::string sdp;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Answer {
  id::PeerId to;
  std::string sdp;
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Ice {
  id::PeerId to;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  friend bool operator==(const Ice&, const Ice&) = default;
};
// The sender's own flags, written flat beside the tag.
struct Media {
  MediaState state;
  friend bool operator==(const Media&, const Media&) = default;
};
struct Chat {
  std::string text;
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct Bye {
  friend bool operator==(const Bye&, const Bye&) = default;
};
using Variant = std::variant<Hello, Offer, Answer, Ice, Media, Chat, Bye>;
}  // namespace client_msg

// A message to the signaling service.
class ClientMsg : public client_msg::Variant {
 public:
  using Hello = client_msg::Hello;
  using Offer = client_msg::Offer;
  using Answer = client_msg::Answer;
  using Ice = client_msg::Ice;
  using Media = client_msg::Media;
  using Chat = client_msg::Chat;
  using Bye = client_msg::Bye;

  using client_msg::Variant::Variant;
  using client_msg::Variant::operator=;

  // One compact JSON object: "t" with the tag first, then the fields in
  // order; absent optional fields left out. Writing into memory cannot fail.
  std::string to_json() const;
};

namespace server_msg {
struct Welcome {
  id::PeerId peer_id;
  id::RoomCode room;
  id::Role role = id::Role::Host;
  std::vector<PeerInfo> peers;
  ice::IceServers ice;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct PeerJoined {
  PeerInfo peer;
  friend bool operator==(const PeerJoined&, const PeerJoined&) = default;
};
struct PeerLeft {
  id::PeerId peer_id;
  friend bool operator==(const PeerLeft&, const PeerLeft&) = default;
};
struct Offer {
  id::PeerId from;
  std::string sdp;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Answer {
  id::PeerId from;
  std::string sdp;
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Ice {
  id::PeerId from;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  friend bool operator==(const Ice&, const Ice&) = default;
};
struct Media {
  id::PeerId from;
  MediaState state;
  friend bool operator==(const Media&, const Media&) = default;
};
struct Chat {
  id::PeerId from;
  std::string name;
  std::string text;
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
using Variant = std::variant<Welcome, PeerJoined, PeerLeft, Offer, Answer, Ice, Media, Chat, Error>;
}  // namespace server_msg

// A message from the signaling service.
class ServerMsg : public server_msg::Variant {
 public:
  using Welcome = server_msg::Welcome;
  using PeerJoined = server_msg::PeerJoined;
  using PeerLeft = server_msg::PeerLeft;
  using Offer = server_msg::Offer;
  using Answer = server_msg::Answer;
  using Ice = server_msg::Ice;
  using Media = server_msg::Media;
  using Chat = server_msg::Chat;
  using Error = server_msg::Error;

  using server_msg::Variant::Variant;
  using server_msg::Variant::operator=;

  // Reads one received text: an object tagged by "t" (anywhere among its
  // keys) or an array whose first element is the tag. Strict JSON; at most
  // 127 levels of nesting. Errors in the text or its tag carry a position.
  static std::expected<ServerMsg, json::ReadError> from_json(std::string_view text);
};

// Debug texts, for logs: Media { from: PeerId("p2"), state: MediaState { ... } }.
std::string debug_string(const MediaState& state);
std::string debug_string(const PeerInfo& peer);
std::string debug_string(const ServerMsg& msg);

}  // namespace zarvo_core::protocol
