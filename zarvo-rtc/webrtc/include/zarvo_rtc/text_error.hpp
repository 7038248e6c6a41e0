#pragma once
// A failure described by one display text: what the WebRTC stack, the RTCP
// reader and the packetizers report.
#include <string>
#include <utility>

namespace zarvo_rtc {

class TextError {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  friend bool operator==(const TextError&, const TextError&) = default;

 private:
  std::string text_;
};
inline const std::string& to_string(const TextError& e) { return e.text(); }

}  // namespace zarvo_rtc
