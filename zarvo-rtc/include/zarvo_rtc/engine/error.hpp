#pragma once
// The engine's general error: what a viewer's connection set-up, its offer or
// a signaling send can fail with. The main loop turns its display text into a
// Notice or a Fault.
#include <string>
#include <variant>

#include "zarvo_core/error_of.hpp"
#include "zarvo_core/format.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_rtc_webrtc/error.hpp"

namespace zarvo_rtc::engine {

struct ErrorKinds {
  // The WebRTC stack refused a step; its error, shown as it is.
  struct Webrtc {
    zarvo_rtc::Error source;
    friend bool operator==(const Webrtc&, const Webrtc&) = default;
  };
  // The connection has no local description after setting one.
  struct MissingLocalDescription {
    friend bool operator==(const MissingLocalDescription&, const MissingLocalDescription&) = default;
  };
  // The signaling connection's writer has ended.
  struct SignalingClosed {
    friend bool operator==(const SignalingClosed&, const SignalingClosed&) = default;
  };

  // A welcome gave us a role other than host (always Guest):
  // "signaling assigned {}; desktop publishes as host" with the role's debug text.
  struct WrongRole {
    zarvo_core::id::Role role = zarvo_core::id::Role::Guest;
    friend bool operator==(const WrongRole&, const WrongRole&) = default;
  };
  // The viewer's answer did not become the remote description: its own text
  // is "set remote answer"; `source`, the stack's error, is its cause.
  struct SetRemoteAnswer {
    zarvo_rtc::Error source;
    friend bool operator==(const SetRemoteAnswer&, const SetRemoteAnswer&) = default;
  };

  using Value = std::variant<Webrtc, MissingLocalDescription, SignalingClosed, WrongRole, SetRemoteAnswer>;
};

class Error : public zarvo_core::ErrorOf<ErrorKinds> {
 public:
  using ErrorOf::ErrorOf;
};

// The outermost text only: the stack error's text, "missing local
// description", "signaling closed", "signaling assigned Guest; desktop
// publishes as host" or "set remote answer".
std::string to_string(const Error& e);

// The full text: the outermost text, then the text of each cause, joined by
// ": " ("set remote answer: {stack error}").
std::string full_text(const Error& e);

}  // namespace zarvo_rtc::engine
