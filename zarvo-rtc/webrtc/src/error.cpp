/*
 * Turns an Error into log text: fixed words for closed and stopped, the carried text otherwise.
 */
#include "zarvo_rtc_webrtc/error.hpp"

namespace zarvo_rtc {

std::string to_string(const Error& e) {
  struct Text {
    std::string operator()(const Error::Closed&) const { return "connection closed"; }
    std::string operator()(const Error::SenderStopped&) const { return "rtp sender stopped"; }
    std::string operator()(const Error::Malformed& v) const { return v.text; }
    std::string operator()(const Error::Invalid& v) const { return v.text; }
    std::string operator()(const Error::Stack& v) const { return v.text; }
  };
  // std::visit needs an overload for every alternative, so a new kind must be added here.
  return std::visit(Text{}, e.value());
}

}  // namespace zarvo_rtc
