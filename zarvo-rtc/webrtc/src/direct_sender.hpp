#pragma once
// A video binding's own way to its viewer. Once the connection's DTLS
// handshake has given the stack's SRTP encoder its key (HandshakeWatch), the
// binding takes the same key, protects its packets itself (OpenSSL's AES and
// HMAC) and hands a whole frame to the connection's ICE agent in one call
// (send_batch). A frame cut once then goes to each viewer at the cost of its
// headers, its encryption and one batched send: no streaming thread and no
// pass through the pipeline per packet. What the pipeline did for these
// packets besides, it does too: the transport-wide sequence number, the
// recent packets kept for NACKs (RetransmitStore, sent again on the
// retransmission stream the viewer negotiated, as often as RetransmitPolicy
// allows),
// and a sender report with the source's CNAME once a second. Writes never
// wait: a SendQueue keeps each viewer's video bounded in time, and numbers
// its packets from `Stream::first_sequence`. Audio and RTCP of the stack's
// own keep going through the pipeline.
//
//   DirectSender out(webrtc, {payload_type, ssrc, transport_cc_id, first_sequence, connection_sequence},
//                    "viewer-id");
//   out.send_frame(payloads, timestamp, keyframe);  // writer thread
//   out.resend(nack);                               // RTCP thread
//   out.take_report(block);                         // RTCP thread
//   out.close();                                    // before the pipeline stops
//
// Thread-safe: one lock serialises sends, resends and close. Before the
// handshake has ended nothing is sent (the stack's encoder would drop it too);
// after close() every send fails with Error::Closed and the ICE agent and the
// webrtcbin are no longer held.
#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dtls_handshake.hpp"
#include "gst.hpp"
#include "retransmit_policy.hpp"
#include "retransmit_store.hpp"
#include "sdp.hpp"
#include "send_queue.hpp"
#include "transport_wide.hpp"
#include "zarvo_rtc_webrtc/rtcp.hpp"
#include "zarvo_rtc_webrtc/rtp.hpp"
#include "zarvo_rtc_webrtc/srtp.hpp"

namespace zarvo_rtc::webrtc::detail {

class DirectSender {
 public:
  struct Stream {
    std::uint8_t payload_type = 0;
    std::uint32_t ssrc = 0;
    // Each packet carries the transport-wide sequence number in a one-byte
    // header extension with this id (0: none), taken from the connection's
    // counter, which every stream of the connection shares.
    std::uint8_t transport_cc_id = 0;
    // The sequence number of the first packet sent (random, so that a
    // stream's numbers say nothing of when it started).
    std::uint16_t first_sequence = 0;
    std::shared_ptr<TransportSequence> transport_sequence;
  };

  // `name` names the viewer in logs.
  DirectSender(gst::Ref<GstElement> webrtc, Stream stream, std::string name);
  ~DirectSender();
  DirectSender(const DirectSender&) = delete;
  DirectSender& operator=(const DirectSender&) = delete;

  // Queues one frame (a packet per payload with its marker and `timestamp`)
  // and sends what the socket takes; the queue's rules decide what waits and
  // what is dropped. Sequence numbers run on from `Stream::first_sequence`
  // without gaps. Succeeds without sending before the handshake; fails with
  // Error::Closed after close().
  Result<void> send_frame(const rtp::Payloads& payloads, std::uint32_t timestamp, bool keyframe);
  // The retransmission stream the viewer took (none: it gets no
  // retransmissions), its numbers from `first_sequence` on (they run on when
  // the stream stays the same).
  void set_rtx(std::optional<sdp::RtxPairing> pairing, std::uint16_t first_sequence);
  // Sends again, on the retransmission stream, the packets the NACK names
  // that are still kept, as far as the RetransmitPolicy lets it.
  void resend(const rtcp::TransportLayerNack& nack);
  // Takes the round trip from a reception report about this stream (one
  // about another stream is ignored).
  void take_report(const rtcp::ReceptionReport& report);
  // Lets go of the ICE agent and the webrtcbin. Idempotent.
  void close();
  // What the send queue did so far.
  SendStats stats() const;

 private:
  // The transport-wide extension block each packet carries, retransmissions
  // too (each takes its own number from the connection's counter).
  std::size_t extension_size() const {
    return stream_.transport_cc_id != 0 && stream_.transport_sequence ? rtp::TRANSPORT_CC_BLOCK_SIZE : 0;
  }
  struct Outgoing {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t index = 0;  // the payload's place in its frame
    std::uint16_t sequence = 0;
  };

  // Takes the DTLS key and the ICE agent once the handshake has ended.
  bool ready_locked();
  // Hands packets to the ICE agent; how many it took.
  std::size_t send_locked(std::span<const std::span<const std::uint8_t>> packets);
  // Writes one packet at the end of the batch, protected: `header` (its
  // extension bit set here), the transport-wide sequence extension when the
  // connection uses it, `prefix`, then `payload`.
  bool append_locked(const rtp::Header& header, std::span<const std::uint8_t> prefix,
                     std::span<const std::uint8_t> payload);
  // Sends packets [from, size) of a queued frame; how many the socket took,
  // which are kept for NACKs.
  std::size_t transmit_locked(const QueuedFrame& frame, std::size_t from);
  // Logs what the queue dropped, at most once per second.
  void log_drops_locked(std::chrono::steady_clock::time_point now);
  void report_locked(std::chrono::steady_clock::time_point now);

  const Stream stream_;
  const std::string name_;
  mutable std::mutex mutex_;
  gst::Ref<GstElement> webrtc_;  // null once closed
  std::unique_ptr<HandshakeWatch> watch_;   // null once closed
  std::optional<DirectTransport> transport_;  // once the handshake has ended
  std::string cname_;

  std::vector<std::uint8_t> batch_;
  std::vector<Outgoing> outgoing_;
  RetransmitStore store_;
  RetransmitPolicy policy_;
  std::optional<sdp::RtxPairing> rtx_;
  std::uint16_t rtx_sequence_ = 0;
  std::optional<SendQueue> queue_;  // from the first frame after the handshake
  SendQueue::Counts logged_drops_;
  std::chrono::steady_clock::time_point next_drop_log_{};

  // Sender report: what was sent and how RTP time maps to the wall clock.
  std::uint32_t packet_count_ = 0;
  std::uint32_t octet_count_ = 0;
  std::optional<std::uint32_t> last_timestamp_;
  std::chrono::steady_clock::time_point last_frame_at_{};
  std::chrono::steady_clock::time_point next_report_{};
};

}  // namespace zarvo_rtc::webrtc::detail
