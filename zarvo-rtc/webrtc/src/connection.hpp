#pragma once
// What stands behind the handles: a track's binding into one connection's
// pipeline, a track, a sender's RTCP queue, and the connection itself (one
// pipeline with a webrtcbin).
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "direct_sender.hpp"
#include "gst.hpp"
#include "sdp.hpp"
#include "transport_wide.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::webrtc::detail {

// A track's place in one connection's pipeline.
struct Binding {
  gst::Ref<GstElement> appsrc;
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;
  bool transport_cc = false;
  // The sequence number of the first packet of a video RTP track, random;
  // its send queue numbers the packets on from here.
  std::uint16_t first_sequence = 0;
  std::atomic<bool> closed{false};
  // A video RTP track's packets bypass the appsrc and the pipeline; set for
  // every RTP track's binding, none for a sample track's.
  std::unique_ptr<DirectSender> direct;
  std::mutex time_mutex;
  GstClockTime next_pts = GST_CLOCK_TIME_NONE;

  // Sample timing: each frame starts where the previous one ended; the first
  // starts at the pipeline's present running time.
  void stamp(GstBuffer* buffer, std::chrono::nanoseconds duration);
  // Queues the buffer on the appsrc; fails once the connection is closed.
  Result<void> push(gst::Ref<GstBuffer> buffer);
};

struct TrackState {
  bool rtp = false;
  CodecCapability capability;
  std::string id;
  std::string stream_id;
  std::mutex mutex;
  std::shared_ptr<Binding> binding;  // set once the track is added to a connection

  std::shared_ptr<Binding> current() {
    std::lock_guard lock(mutex);
    return binding;
  }
};

// A sender's incoming RTCP: packets wait for readers, readers for packets.
struct SenderState {
  using Packets = std::vector<rtcp::Packet>;
  std::uint32_t ssrc = 0;
  MediaKind kind = MediaKind::Video;
  std::mutex mutex;
  std::optional<Error> ended;
  std::deque<Packets> backlog;  // the newest RTCP_BACKLOG
  std::deque<Completion<Packets>> readers;

  void read(Completion<Packets> done);
  // Hands the sender the packets of one compound packet that are about its
  // stream (with reception reports narrowed to it, plus the stream-independent
  // packets); nothing when none is about it.
  void take(const Packets& packets);
  // Fails the waiting and later reads with `reason`.
  void end(const Error& reason);
};

struct Connection : std::enable_shared_from_this<Connection> {
  // One transceiver of the webrtcbin, in the order they were made, and the
  // track it sends (none when the track's branch could not be linked).
  struct Section {
    gst::Ref<GstWebRTCRTPTransceiver> transceiver;
    std::optional<sdp::SectionTrack> track;
  };

  Configuration config;
  mutable std::mutex mutex;
  gst::Ref<GstElement> pipeline;  // null once closed
  gst::Ref<GstElement> webrtc;    // null once closed
  bool closed = false;
  PeerConnectionState state = PeerConnectionState::New;
  std::vector<std::shared_ptr<SenderState>> senders;
  std::vector<std::shared_ptr<Binding>> bindings;
  std::vector<Section> sections;
  std::vector<std::string> local_mids;
  std::vector<std::string> remote_mids;
  std::set<guint> rtcp_sessions;
  // The numbers of the transport-wide sequence extension, for every packet
  // the connection sends.
  std::shared_ptr<TransportSequence> transport_sequence = std::make_shared<TransportSequence>();
  std::mt19937 random{std::random_device{}()};

  // Held while a handler runs, so that handlers see states in order.
  std::mutex handler_mutex;
  std::function<void(PeerConnectionState)> state_handler;
  std::function<void(std::optional<IceCandidateInit>)> candidate_handler;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // The webrtcbin, or null once closed.
  gst::Ref<GstElement> webrtc_ref() const;

  void report_state(PeerConnectionState next);
  void report_candidate(std::optional<IceCandidateInit> candidate);
  void route_rtcp(std::span<const std::uint8_t> bytes);
  // Listens to the incoming RTCP of every RTP session the webrtcbin has made
  // so far and not yet listened to.
  void connect_rtcp_sessions();
  // Once our offer is answered: gives each video binding that goes direct
  // the retransmission stream the viewer took, or none.
  void pair_retransmissions();
  void close();
};

// Builds the track's branch (appsrc, then the payloader for a sample track)
// into the connection's pipeline on a new send-only transceiver; an RTP
// track (video only) also gets its direct way.
Result<std::shared_ptr<RtpSender>> attach(const std::shared_ptr<Connection>& connection, TrackState& track);

}  // namespace zarvo_rtc::webrtc::detail
