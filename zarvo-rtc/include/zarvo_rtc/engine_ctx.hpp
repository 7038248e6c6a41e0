#pragma once
// The engine's internal reports and EngineCtx, the record of senders that the
// main loop hands to every engine function. Only the main loop changes the
// session; the engine's tasks and the viewers' callbacks report to it over
// these unbounded channels, whose receivers the main loop holds. A report
// sent after the main loop has ended is dropped, and whatever it carries is
// released with it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zarvo_core/channel.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_rtc/engine.hpp"
#include "zarvo_rtc/webrtc.hpp"

namespace zarvo_rtc::engine {

// An ICE candidate as the WebRTC layer describes it (local ones go out in
// ClientMsg::Ice; remote ones wait in a peer until its answer is applied).
using CandidateRecord = webrtc::IceCandidateInit;

// A local candidate that a viewer's peer connection found.
struct LocalCandidate {
  zarvo_core::id::PeerId peer_id;
  CandidateRecord candidate;
  friend bool operator==(const LocalCandidate&, const LocalCandidate&) = default;
};

// A viewer's peer connection changed state; `state` is the display text.
struct PeerStateReport {
  zarvo_core::id::PeerId peer_id;
  std::string state;
  friend bool operator==(const PeerStateReport&, const PeerStateReport&) = default;
};

namespace rtcp_report {
// A receiver-estimated maximum bitrate, in bit/s.
struct Remb {
  zarvo_core::id::PeerId peer_id;
  float bitrate = 0;
  friend bool operator==(const Remb&, const Remb&) = default;
};
// The largest fraction lost of one receiver report, in 1/256; never 0.
struct Loss {
  zarvo_core::id::PeerId peer_id;
  std::uint8_t fraction_lost = 0;
  friend bool operator==(const Loss&, const Loss&) = default;
};
using Variant = std::variant<Remb, Loss>;
}  // namespace rtcp_report

// What a viewer's RTCP reader found.
class RtcpReport : public rtcp_report::Variant {
 public:
  using Remb = rtcp_report::Remb;
  using Loss = rtcp_report::Loss;

  using rtcp_report::Variant::Variant;
  using rtcp_report::Variant::operator=;
};

}  // namespace zarvo_rtc::engine
