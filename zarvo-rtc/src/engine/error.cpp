#include "zarvo_rtc/engine/error.hpp"

namespace zarvo_rtc::engine {

std::string to_string(const Error& e) {
  struct Text {
    std::string operator()(const Error::Webrtc& w) const { return to_string(w.source); }
    std::string operator()(const Error::MissingLocalDescription&) const { return "missing local description"; }
    std::string operator()(const Error::SignalingClosed&) const { return "signaling closed"; }
  };
  return std::visit(Text{}, e.value());
}

}  // namespace zarvo_rtc::engine
