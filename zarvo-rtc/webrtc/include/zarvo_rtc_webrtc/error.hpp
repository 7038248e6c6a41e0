#pragma once
// The failures of the WebRTC stack, the RTCP reader and the packetizers.
#include <string>
#include <variant>

#include "zarvo_core/error_of.hpp"
#include "zarvo_core/format.hpp"

namespace zarvo_rtc {

struct ErrorKinds {
  // The peer connection is closed: "connection closed".
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  // The RTP sender was stopped: "rtp sender stopped".
  struct SenderStopped {
    friend bool operator==(const SenderStopped&, const SenderStopped&) = default;
  };
  // Bytes or text that do not read as what they should be (an RTCP or RTP
  // packet, an SDP text, an AV1 temporal unit, a sample, a candidate); the
  // text says what is wrong.
  struct Malformed {
    std::string text;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  // A request that cannot be carried out as asked: a codec that is not
  // registered or cannot be, a track already added, a server or address the
  // stack does not take.
  struct Invalid {
    std::string text;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  // The stack itself failed: a missing element, a pipeline that does not
  // start, a refused write, an error reply of the stack (its own text).
  struct Stack {
    std::string text;
    friend bool operator==(const Stack&, const Stack&) = default;
  };

  using Value = std::variant<Closed, SenderStopped, Malformed, Invalid, Stack>;
};

class Error : public zarvo_core::ErrorOf<ErrorKinds> {
 public:
  using ErrorOf::ErrorOf;
};

// "connection closed", "rtp sender stopped", or the text of the others.
std::string to_string(const Error& e);

}  // namespace zarvo_rtc
