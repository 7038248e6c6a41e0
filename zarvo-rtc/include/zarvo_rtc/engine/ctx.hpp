#pragma once
// The engine's internal reports and EngineCtx, the record of senders that the
// main loop hands to every engine function. Only the main loop changes the
// session; the engine's tasks and the viewers' callbacks report to it over
// these unbounded channels, whose receivers the main loop holds. A report
// sent after the main loop has ended is dropped, and whatever it carries is
// released with it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zarvo_core/channel.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_core/protocol.hpp"
#include "zarvo_media/encode/pipeline.hpp"
#include "zarvo_media/error.hpp"
#include "zarvo_rtc/engine.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"
#include "zarvo_signal/client.hpp"
#include "zarvo_signal/error.hpp"

namespace zarvo_rtc::engine::ctx {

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

// What a video pipeline task reports, once, for the generation it was started
// for: the running pipeline with the receiver of its frames, or why it failed.
struct PipelineReport {
  struct Started {
    zarvo_media::encode::FfmpegPipeline pipeline;
    zarvo_media::encode::FrameReceiver frames;
  };
  struct Failed {
    zarvo_media::Error error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::uint64_t generation = 0;
  std::variant<Started, Failed> outcome;
};

// What a join task reports, once, for the session epoch it was started in.
struct JoinOutcome {
  struct Joined {
    zarvo_signal::SignalConnection connection;
    zarvo_core::protocol::ServerMsg answer;  // what answered the hello
  };
  Epoch epoch = NO_SESSION;
  // On failure: the signaling client's error.
  std::expected<Joined, zarvo_signal::Error> result;
};

template <class T>
using ReportChannel = zarvo_core::channel::UnboundedChannel<T>;
template <class T>
using ReportSender = typename ReportChannel<T>::Sender;
template <class T>
using ReportReceiver = typename ReportChannel<T>::Receiver;

// The senders every engine function gets. A plain value: copying it copies
// the senders.
struct EngineCtx {
  EventSender events;
  ReportSender<LocalCandidate> candidate_tx;
  ReportSender<PeerStateReport> peer_state_tx;
  ReportSender<RtcpReport> rtcp_tx;
  ReportSender<PipelineReport> pipeline_tx;
  ReportSender<JoinOutcome> join_tx;
};

// The main loop's ends of the five report channels.
struct EngineReceivers {
  ReportReceiver<LocalCandidate> candidate_rx;
  ReportReceiver<PeerStateReport> peer_state_rx;
  ReportReceiver<RtcpReport> rtcp_rx;
  ReportReceiver<PipelineReport> pipeline_rx;
  ReportReceiver<JoinOutcome> join_rx;
};

// Creates the five report channels (candidates, peer states, RTCP, pipeline,
// join, in that order) and the EngineCtx around them and `events`.
std::pair<EngineCtx, EngineReceivers> make_engine_ctx(EventSender events);

}  // namespace zarvo_rtc::engine::ctx
