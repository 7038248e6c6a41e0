#pragma once
// What the direct way takes from a connection's DTLS handshake: the key the
// handshake gave the stack's SRTP encoder (as an SRTP sender of our own) and
// the ICE agent's stream that encoder's packets leave on. The stack's DTLS
// encoder says when its key arrives ("on-key-received", on the DTLS thread);
// the watch listens on every DTLS encoder the webrtcbin holds when it starts
// and on every one it adds later ("deep-element-added"), so nothing polls.
//
//   HandshakeWatch watch(webrtc);          // before or after the handshake
//   if (auto t = watch.take()) { ... }     // the transport, once
//
// Thread-safe. A profile or key this side cannot use is said once in the log
// and never given out: video is never sent unprotected. The destructor
// disconnects every handler and lets go of the webrtcbin and its elements;
// a handler that runs at that moment finishes on state it shares with the
// watch, never on the watch itself.
#include <memory>
#include <optional>

#include "gst.hpp"
#include "zarvo_rtc_webrtc/srtp.hpp"

namespace zarvo_rtc::webrtc::detail {

// The way out of the connection once the handshake has ended.
struct DirectTransport {
  srtp::Sender srtp;        // under the key of the stack's SRTP encoder
  gst::Ref<GObject> agent;  // the NiceAgent
  unsigned stream_id = 0;
  unsigned component_id = 0;  // the RTP component
};

class HandshakeWatch {
 public:
  explicit HandshakeWatch(GstElement* webrtc);
  ~HandshakeWatch();
  HandshakeWatch(const HandshakeWatch&) = delete;
  HandshakeWatch& operator=(const HandshakeWatch&) = delete;

  // The transport once the handshake has ended, the first time it is asked
  // for after that; nothing before, and nothing again after.
  std::optional<DirectTransport> take();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarvo_rtc::webrtc::detail
