/*
 * Turns engine errors into text. to_string gives one short phrase per error kind. full_text also
 * appends the nested cause for a set-remote-answer failure, the only kind whose phrase leaves the
 * cause out.
 */
#include "zarvo_rtc/engine/error.hpp"

#include <fmt/format.h>

namespace zarvo_rtc::engine {

std::string to_string(const Error& e) {
  struct Text {
    // A stack error is shown as its source's own text, with no prefix of its own.
    std::string operator()(const Error::Webrtc& w) const { return to_string(w.source); }
    std::string operator()(const Error::MissingLocalDescription&) const { return "missing local description"; }
    std::string operator()(const Error::SignalingClosed&) const { return "signaling closed"; }
    std::string operator()(const Error::WrongRole& w) const {
      return fmt::format("signaling assigned {}; desktop publishes as host", zarvo_core::id::debug_string(w.role));
    }
    std::string operator()(const Error::SetRemoteAnswer&) const { return "set remote answer"; }
  };
  return std::visit(Text{}, e.value());
}

std::string full_text(const Error& e) {
  // For example, a failed answer reads "set remote answer: " followed by the source's text; every
  // other kind returns to_string unchanged.
  if (const auto* set = std::get_if<Error::SetRemoteAnswer>(&e.value())) {
    return fmt::format("{}: {}", to_string(e), to_string(set->source));
  }
  return to_string(e);
}

}  // namespace zarvo_rtc::engine
