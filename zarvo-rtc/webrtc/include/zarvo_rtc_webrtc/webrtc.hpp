#pragma once
// The engine's WebRTC stack: peer connections that only send, configured with
// ICE servers and a media engine of registered codecs; local sample tracks
// (Opus packets, packetized by the stack) and local RTP tracks (video packets
// built by us); RTP senders whose RTCP can be read; connection-state and
// local-candidate callbacks; offers, answers and remote candidates.
//
// Everything here is thread-safe. Callbacks and completions run on the stack's
// own threads: they must return quickly and must not call close() or wait for
// another completion of the same connection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_rtc_webrtc/error.hpp"
#include "zarvo_rtc_webrtc/rtcp.hpp"
#include "zarvo_rtc_webrtc/rtp.hpp"

namespace zarvo_rtc::webrtc {

// zarvo_rtc::Error carries the stack's failures.
template <class T>
using Result = std::expected<T, Error>;

// Called exactly once with the outcome of an asynchronous operation.
template <class T>
using Completion = std::function<void(Result<T>)>;

enum class MediaKind : std::uint8_t { Audio, Video };
std::string_view to_string(MediaKind kind);  // "audio", "video"

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", ...
  std::string parameter;  // "pli", "fir" or empty
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

// A codec as a track or a registration describes it.
struct CodecCapability {
  std::string mime_type;      // "video/H264", "audio/opus", ...
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;  // 0 for video
  std::string sdp_fmtp_line;    // the SDP fmtp value: "key=value;key=value"
  std::vector<RtcpFeedback> rtcp_feedback;
  friend bool operator==(const CodecCapability&, const CodecCapability&) = default;
};

struct RegisteredCodec {
  MediaKind kind = MediaKind::Video;
  std::uint8_t payload_type = 0;
  CodecCapability capability;
  friend bool operator==(const RegisteredCodec&, const RegisteredCodec&) = default;
};

// The codecs a connection offers, in registration order per kind. An offer
// lists exactly these payload types (plus one retransmission type for the first
// video codec when retransmission is on), each with its format parameters and
// exactly its feedback lines.
class MediaEngine {
 public:
  // Fails for a payload type above 127 or already registered, a MIME type
  // that is not "audio/..." or "video/..." as the kind says, or a format
  // parameter line the stack cannot carry.
  Result<void> register_codec(const CodecCapability& capability, std::uint8_t payload_type, MediaKind kind);
  const std::vector<RegisteredCodec>& codecs() const { return codecs_; }

 private:
  std::vector<RegisteredCodec> codecs_;
};

// The stack's form of one ICE server URL: "stun://host:port" for stun:,
// "turn://user:credential@host:port?transport=udp|tcp" for turn: (UDP unless
// the URL names another transport), "turns://user:credential@host:port" for
// turns:. User name and credential are percent-encoded. Nothing for other
// schemes or a URL without host.
std::optional<std::string> ice_server_uri(std::string_view url, std::string_view username,
                                          std::string_view credential);

// Starts looking up the host names of these ICE servers (ice_server_uri
// results) so that connections made later find their addresses: a
// connection gives the stack a server named by a host name (but "turns:")
// at its address only, and leaves out one whose name is still being looked
// up or does not resolve. Never waits. `answered`, if given, is called once
// every name has an answer, at once or on another thread.
void look_up_ice_servers(const std::vector<std::string>& uris, std::function<void()> answered = {});

struct Configuration {
  MediaEngine media_engine;
  // ice_server_uri results; the stack uses the first STUN server and every TURN server.
  std::vector<std::string> ice_server_uris;
  // Video packets that a viewer reports lost (NACK) are sent again (RFC 4588
  // retransmission). Never on audio.
  bool retransmit_on_nack = true;
  // Every outgoing packet carries the transport-wide sequence number header extension.
  bool transport_cc = true;
  // Gather candidates only on these local addresses (tests: "127.0.0.1");
  // empty: all. An address the ICE agent does not take fails create().
  std::vector<std::string> local_addresses;
  // Names the connection in the stack's logs (the viewer's id).
  std::string name;
};

enum class PeerConnectionState : std::uint8_t {
  Unspecified,
  New,
  Connecting,
  Connected,
  Disconnected,
  Failed,
  Closed,
};
// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view to_string(PeerConnectionState state);

// An ICE candidate as it travels between the peers.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

enum class SdpType : std::uint8_t { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

// An answer from its SDP text; fails (Error::Malformed) when the text does not
// parse as SDP, which an empty text or one holding a NUL byte never does.
Result<SessionDescription> answer_from_sdp(std::string sdp);

// One whole frame for a sample track.
struct Sample {
  std::span<const std::uint8_t> data;
  // Keeps `data` alive until the stack is done with it; the bytes are not copied.
  std::shared_ptr<const void> keep_alive;
  std::chrono::system_clock::time_point timestamp{};
  // Advances the track's RTP timestamp after this frame.
  std::chrono::nanoseconds duration{};
};

namespace detail {
struct TrackState;
struct SenderState;
struct Connection;
}  // namespace detail

// A local track that takes whole frames and lets the stack packetize them:
// Opus packets.
class SampleTrack {
 public:
  static std::shared_ptr<SampleTrack> create(CodecCapability capability, std::string id, std::string stream_id);

  // Queues one frame for sending. Succeeds without sending while the track is
  // not added to a connection; fails once its connection is closed.
  Result<void> write_sample(const Sample& sample);

  const CodecCapability& capability() const;
  const std::string& id() const;
  const std::string& stream_id() const;

  struct Key;
  SampleTrack(const Key&, std::shared_ptr<detail::TrackState> state);

 private:
  friend class PeerConnection;
  std::shared_ptr<detail::TrackState> state_;
};

// What a video RTP track's send queue has done on its connection.
struct SendStats {
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_dropped = 0;
  // Packets that left (resends not counted), and packets of the dropped
  // frames, which never left and so never show in the viewer's reports.
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_dropped = 0;
  // From a frame's write to the send of its last packet, for the most recent
  // frames sent (up to 4096), oldest first.
  std::vector<std::chrono::nanoseconds> recent_delays;
};

// A local video track that takes frames cut into RTP payloads by us. The
// stack writes the headers with the payload type and SSRC of the connection's
// binding (and the transport-wide sequence number extension when the
// connection uses it). Its packets leave on the binding's direct way:
// protected with the key of the connection's DTLS handshake and handed to its
// ICE agent a frame at a time, never through the pipeline; what the viewer
// reports lost (NACK) is sent again from the packets kept, and a sender
// report goes out once a second.
class RtpTrack {
 public:
  static std::shared_ptr<RtpTrack> create(CodecCapability capability, std::string id, std::string stream_id);

  // Sends one frame: a packet per payload, in order, with the payload's
  // marker and `timestamp` (no CSRCs, no padding). Each binding numbers the
  // packets it sends itself, on from a random first number without gaps. The frame travels through the connection as one batch,
  // so a frame cut once can go to many tracks at the cost of their headers.
  // Same rules as write_sample (a frame written before the connection's
  // handshake has ended is not sent); an empty frame sends nothing.
  //
  // A write never makes the writer wait: what its viewer's socket does not
  // take waits in the binding's queue, at most about a keyframe interval
  // behind the newest frame. Beyond that the queued frames that have not
  // started to leave are dropped, and so is every later frame up to the next
  // `keyframe`; sequence numbers then run on without a gap.
  Result<void> write_frame(const rtp::Payloads& payloads, std::uint32_t timestamp, bool keyframe);
  // What the send queue has done so far; all zero for a track not added to a
  // connection.
  SendStats send_stats() const;

  const CodecCapability& capability() const;
  const std::string& id() const;
  const std::string& stream_id() const;

  struct Key;
  RtpTrack(const Key&, std::shared_ptr<detail::TrackState> state);

 private:
  friend class PeerConnection;
  std::shared_ptr<detail::TrackState> state_;
};

// What adding a track to a connection returns: the track's binding, whose
// incoming RTCP can be read.
class RtpSender {
 public:
  // Waits for the next compound RTCP packet about this sender's stream and
  // completes with its packets, in order, narrowed to this sender: reception
  // reports about other streams and feedback for other streams are left out;
  // stream-independent packets stay. Fails once the sender is stopped or its
  // connection closed. Packets that arrive while nobody reads are kept (the
  // newest 64).
  void read_rtcp(Completion<std::vector<rtcp::Packet>> done);

  // Ends the sender: pending and later reads fail.
  void stop();

  std::uint32_t ssrc() const;
  MediaKind kind() const;

  struct Key;
  RtpSender(const Key&, std::shared_ptr<detail::SenderState> state);

 private:
  std::shared_ptr<detail::SenderState> state_;
};

// One peer connection, the offering side, send-only. Dropping the last handle closes it.
class PeerConnection {
 public:
  static Result<std::shared_ptr<PeerConnection>> create(Configuration configuration);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Attaches the track (bound to the first registered codec of its kind whose
  // MIME type and format parameters equal the track's, else the first with its
  // MIME type). Fails for a codec that is not registered, a kind of sample
  // track the stack cannot packetize (or not at its payload type), an RTP
  // track that is not video, a track already added to a connection, or a
  // closed connection. A track refused
  // for its codec adds nothing to the offer.
  Result<std::shared_ptr<RtpSender>> add_track(const std::shared_ptr<SampleTrack>& track);
  Result<std::shared_ptr<RtpSender>> add_track(const std::shared_ptr<RtpTrack>& track);

  // Called with every new connection state, in order, never twice in a row
  // with the same state; "closed" comes last, from close().
  void on_connection_state_change(std::function<void(PeerConnectionState)> handler);
  // Called with every local candidate as it is found, then once without a
  // candidate when gathering is complete.
  void on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler);

  // An offer with one media section per added track (none without tracks).
  // May be asked again at any time, answered or not: the new offer keeps the
  // sections and the connection, and its answer replaces the earlier one.
  void create_offer(Completion<SessionDescription> done);
  void set_local_description(SessionDescription description, Completion<void> done);
  // The pending local description if there is one, else the current one.
  std::optional<SessionDescription> local_description() const;
  void set_remote_description(SessionDescription description, Completion<void> done);
  // An empty candidate text (end of candidates) is accepted and does nothing.
  // Fails when the candidate names neither a known media id nor a media line index.
  void add_ice_candidate(IceCandidateInit candidate, Completion<void> done);

  PeerConnectionState connection_state() const;

  // Stops the media, fails RTCP reads and later writes, reports "closed" and
  // releases every thread and socket of the connection. Idempotent.
  void close();

  struct Key;
  PeerConnection(const Key&, std::shared_ptr<detail::Connection> connection);

 private:
  std::shared_ptr<detail::Connection> connection_;
};

}  // namespace zarvo_rtc::webrtc
