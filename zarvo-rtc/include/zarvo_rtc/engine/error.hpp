#pragma once
// The engine's general error: what a viewer's connection set-up, its offer or
// a signaling send can fail with. The main loop turns its display text into a
// Notice or a Fault.
#include <string>
#include <variant>

#include "zarvo_core/format.hpp"
#include "zarvo_rtc/error.hpp"

namespace zarvo_rtc::engine {

class Error {
 public:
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

  using Value = std::variant<Webrtc, MissingLocalDescription, SignalingClosed>;

  Error(Value v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  const Value& value() const { return value_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Value value_;
};

// The stack error's text, "missing local description" or "signaling closed".
std::string to_string(const Error& e);

}  // namespace zarvo_rtc::engine
