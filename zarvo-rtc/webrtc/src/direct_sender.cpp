/*
 * Sends one viewer's video straight to the connection's ICE agent once the DTLS handshake has
 * produced a key. send_frame queues each frame and pumps the queue through transmit_locked, which
 * builds SRTP-protected packets in one shared byte buffer and hands them over in a single batch.
 * Every packet the agent accepts is kept for resend, which answers NACKs on the negotiated
 * retransmission stream. report_locked then sends a sender report at most once per interval. All
 * of these, and close, run under mutex_; only ready_locked moves the transport out of the watch.
 */
#include "direct_sender.hpp"

#include <algorithm>
#include <cmath>

#include "batch_send.hpp"
#include "big_endian.hpp"
#include "zarvo_core/log.hpp"

namespace zarvo_rtc::webrtc::detail {
namespace {

constexpr std::string_view LOG_TARGET = "zarvo_rtc::direct";

// A sender report per second, as the stack's sessions send them for audio.
constexpr auto REPORT_INTERVAL = std::chrono::seconds(1);

// Reads the "sdes" structure of the webrtcbin's child named rtpbin and returns its cname. If
// either is missing, it returns an empty string. The structure g_object_get returns is a copy, so
// it is freed here.
std::string session_cname(GstElement* webrtc) {
  const auto rtpbin = gst::adopt(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
  if (!rtpbin) return {};
  GstStructure* sdes = nullptr;
  g_object_get(rtpbin.get(), "sdes", &sdes, nullptr);
  if (!sdes) return {};
  std::string cname;
  if (const char* value = gst_structure_get_string(sdes, "cname")) cname = value;
  gst_structure_free(sdes);
  return cname;
}

}  // namespace

// The watch starts at construction, so a key that arrives before the first frame is still caught.
DirectSender::DirectSender(gst::Ref<GstElement> webrtc, Stream stream, std::string name)
    : stream_(stream),
      name_(std::move(name)),
      webrtc_(std::move(webrtc)),
      watch_(std::make_unique<HandshakeWatch>(webrtc_.get())) {}

DirectSender::~DirectSender() { close(); }

void DirectSender::close() {
  // Let go outside the lock: the watch disconnects handlers on the stack's elements.
  std::unique_ptr<HandshakeWatch> watch;
  gst::Ref<GstElement> webrtc;
  std::optional<DirectTransport> transport;
  {
    std::lock_guard lock(mutex_);
    watch = std::move(watch_);
    webrtc = std::move(webrtc_);
    transport = std::move(transport_);
    // A moved-from optional stays engaged, so the reset is needed for resend's `!transport_` check
    // to hold after close.
    transport_.reset();
    store_.clear();
    // Dropping the queue makes stats() return zeros from now on.
    queue_.reset();
  }
}

SendStats DirectSender::stats() const {
  std::lock_guard lock(mutex_);
  SendStats stats;
  if (!queue_) return stats;
  stats.frames_sent = queue_->counts().frames_sent;
  stats.frames_dropped = queue_->counts().frames_dropped;
  stats.packets_sent = queue_->counts().packets_sent;
  stats.packets_dropped = queue_->counts().packets_dropped;
  stats.recent_delays.assign(queue_->recent_waits().begin(), queue_->recent_waits().end());
  return stats;
}

// The transport is taken once and then cached. The CNAME is read at that moment for every later
// sender report.
bool DirectSender::ready_locked() {
  if (transport_) return true;
  if (!watch_) return false;
  transport_ = watch_->take();
  if (!transport_) return false;
  cname_ = session_cname(webrtc_.get());
  zarvo_core::log::get(LOG_TARGET)->debug("ssrc {}: sending directly (stream {})", stream_.ssrc,
                                          transport_->stream_id);
  return true;
}

// Precondition: transport_ is engaged. It returns how many packets send_batch reports as taken.
std::size_t DirectSender::send_locked(std::span<const std::span<const std::uint8_t>> packets) {
  return send_batch(transport_->agent.get(), transport_->stream_id, transport_->component_id, packets);
}

bool DirectSender::append_locked(const rtp::Header& header, std::span<const std::uint8_t> prefix,
                                 std::span<const std::uint8_t> payload) {
  const std::size_t extension = extension_size();
  const std::size_t plain = rtp::HEADER_SIZE + extension + prefix.size() + payload.size();
  const std::size_t start = batch_.size();
  // Room for the SRTP trailer is reserved up front, because protection grows the packet in place.
  batch_.resize(start + plain + srtp::MAX_TRAILER_SIZE);
  std::uint8_t* p = batch_.data() + start;
  rtp::Header out = header;
  // The header is written at a fixed HEADER_SIZE with no CSRC list or padding. Its extension bit
  // must match whether the transport-wide block follows.
  out.padding = false;
  out.csrc_count = 0;
  out.extension = extension > 0;
  rtp::write_header(out, std::span<std::uint8_t, rtp::HEADER_SIZE>(p, rtp::HEADER_SIZE));
  if (extension > 0) {
    rtp::write_transport_cc_block(stream_.transport_cc_id, stream_.transport_sequence->next(),
                                  std::span<std::uint8_t, rtp::TRANSPORT_CC_BLOCK_SIZE>(p + rtp::HEADER_SIZE,
                                                                                        rtp::TRANSPORT_CC_BLOCK_SIZE));
  }
  std::copy(prefix.begin(), prefix.end(), p + rtp::HEADER_SIZE + extension);
  std::copy(payload.begin(), payload.end(), p + rtp::HEADER_SIZE + extension + prefix.size());
  const auto size =
      transport_->srtp.protect_rtp(std::span<std::uint8_t>(p, plain + srtp::MAX_TRAILER_SIZE), plain);
  if (!size) {
    // Rolling back to `start` leaves no bytes of the failed packet in the batch.
    batch_.resize(start);
    zarvo_core::log::get(LOG_TARGET)->debug("ssrc {}: packet not protected: {}", header.ssrc, size.error());
    return false;
  }
  batch_.resize(start + *size);
  // The index is a placeholder. transmit_locked overwrites it, and resend does not use it.
  outgoing_.push_back({start, *size, 0, header.sequence});
  return true;
}

std::size_t DirectSender::transmit_locked(const QueuedFrame& frame, std::size_t from) {
  std::size_t total = 0;
  for (std::size_t i = from; i < frame.payloads.size(); ++i) {
    // This is the worst case per packet, so the batch grows at most once per call.
    total += rtp::HEADER_SIZE + rtp::TRANSPORT_CC_BLOCK_SIZE + frame.payloads[i].bytes.size() + srtp::MAX_TRAILER_SIZE;
  }
  batch_.clear();
  outgoing_.clear();
  batch_.reserve(total);
  for (std::size_t i = from; i < frame.payloads.size(); ++i) {
    const auto& payload = frame.payloads[i];
    // The queue numbers the frame's packets from its first.
    const auto sequence = static_cast<std::uint16_t>(frame.first_sequence + i);
    // A packet that cannot be protected never leaves; the rest of the frame
    // still does, and the viewer sees the loss.
    if (append_locked({.marker = payload.marker,
                       .payload_type = stream_.payload_type,
                       .sequence = sequence,
                       .timestamp = frame.timestamp,
                       .ssrc = stream_.ssrc},
                      {}, payload.bytes)) {
      // Packets that failed protection leave gaps, so each entry records which payload it carries.
      outgoing_.back().index = i;
    }
  }
  // Spans are built only after all appends, because an append can reallocate batch_. The
  // thread-local vector is reused to avoid an allocation per call.
  thread_local std::vector<std::span<const std::uint8_t>> packets;
  packets.clear();
  for (const auto& o : outgoing_) packets.emplace_back(batch_.data() + o.offset, o.size);
  const std::size_t sent = send_locked(packets);
  // Only the packets the agent took are kept for NACKs and counted. The octet count covers payload
  // bytes only, as a sender report's octet count does.
  for (std::size_t i = 0; i < sent; ++i) {
    const auto& payload = frame.payloads[outgoing_[i].index];
    store_.keep(outgoing_[i].sequence, {frame.payloads.buffer(), payload.bytes, frame.timestamp, payload.marker});
    policy_.media_sent(packets[i].size());
    ++packet_count_;
    octet_count_ += static_cast<std::uint32_t>(payload.bytes.size());
  }
  // Taken: everything up to the first packet the socket refused (packets that
  // could not be protected are gone too).
  return (sent < outgoing_.size() ? outgoing_[sent].index : frame.payloads.size()) - from;
}

void DirectSender::log_drops_locked(std::chrono::steady_clock::time_point now) {
  if (!queue_ || now < next_drop_log_) return;
  const auto& counts = queue_->counts();
  // With no new drops, next_drop_log_ does not move, so the next drop is logged at once.
  if (counts.frames_dropped == logged_drops_.frames_dropped) return;
  next_drop_log_ = now + std::chrono::seconds(1);
  zarvo_core::log::get(LOG_TARGET)
      ->debug("viewer {}: {} video frames ({} packets) dropped to reach the live edge, {} in all", name_,
              counts.frames_dropped - logged_drops_.frames_dropped,
              counts.packets_dropped - logged_drops_.packets_dropped, counts.frames_dropped);
  logged_drops_ = counts;
}

Result<void> DirectSender::send_frame(const rtp::Payloads& payloads, std::uint32_t timestamp, bool keyframe) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (!webrtc_) return std::unexpected(Error{Error::Closed{}});
  // Frames before the handshake are discarded, not held, and the call still succeeds.
  if (payloads.empty() || !ready_locked()) return {};
  // Numbering starts at the first frame after the handshake.
  if (!queue_) queue_.emplace(stream_.first_sequence);
  // Only a frame the queue accepted moves the sender report's RTP-to-clock anchor.
  if (queue_->push({.payloads = payloads, .timestamp = timestamp, .keyframe = keyframe}, now)) {
    last_timestamp_ = timestamp;
    last_frame_at_ = now;
  }
  // The pump gives transmit_locked a frame and its first packet not yet taken. The returned count
  // tells the queue how far the socket got.
  queue_->pump(now, [this](const QueuedFrame& frame, std::size_t from) { return transmit_locked(frame, from); });
  log_drops_locked(now);
  report_locked(now);
  return {};
}

void DirectSender::set_rtx(std::optional<sdp::RtxPairing> pairing, std::uint16_t first_sequence) {
  std::lock_guard lock(mutex_);
  // Same SSRC: rtx_sequence_ keeps counting, and only the payload type may change.
  if (pairing && rtx_ && rtx_->ssrc == pairing->ssrc) {
    rtx_ = pairing;  // the same stream: its numbers run on
    return;
  }
  rtx_ = pairing;
  // A new stream, or none, restarts the numbering at first_sequence.
  rtx_sequence_ = first_sequence;
  if (pairing) {
    zarvo_core::log::get(LOG_TARGET)->debug("ssrc {}: retransmissions on ssrc {}, payload type {}", stream_.ssrc,
                                            pairing->ssrc, pairing->payload_type);
  }
}

void DirectSender::resend(const rtcp::TransportLayerNack& nack) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Without a negotiated retransmission stream nothing goes again: a copy on
  // the media's own SSRC would count as received and hide the link's loss
  // from the viewer's reports.
  if (!webrtc_ || !transport_ || !rtx_ || nack.media_ssrc != stream_.ssrc) return;
  const std::size_t extension = extension_size();
  batch_.clear();
  outgoing_.clear();
  for (const auto& pair : nack.pairs) {
    // Bit 0 stands for packet_id itself, and bits 1–16 follow the loss bitmask. Example: packet_id
    // 100 with lost_packets 0b101 resends 100, 101 and 103.
    for (unsigned bit = 0; bit <= 16; ++bit) {
      if (bit > 0 && !(pair.lost_packets & (1u << (bit - 1)))) continue;
      // The 16-bit cast wraps: 65535 + 1 gives 0.
      const auto sequence = static_cast<std::uint16_t>(pair.packet_id + bit);
      const auto* kept = store_.find(sequence);
      if (!kept) continue;
      // On the wire: the header, the extension, the original sequence number, the payload, the tag.
      const std::size_t size = rtp::HEADER_SIZE + extension + 2 + kept->payload.size() + srtp::MAX_TRAILER_SIZE;
      // The size is worked out before appending so the policy can judge the full wire cost.
      if (!policy_.allow(sequence, size, now)) continue;
      // RFC 4588: the RTX stream's own numbers, the original's timestamp and
      // marker, and the original sequence number at the head of the payload.
      std::uint8_t original[2];
      // The original sequence number is written as two big-endian bytes.
      big_endian::put16(original, sequence);
      (void)append_locked({.marker = kept->marker,
                           .payload_type = rtx_->payload_type,
                           .sequence = rtx_sequence_++,
                           .timestamp = kept->timestamp,
                           .ssrc = rtx_->ssrc},
                          original, kept->payload);
    }
  }
  thread_local std::vector<std::span<const std::uint8_t>> packets;
  packets.clear();
  for (const auto& o : outgoing_) packets.emplace_back(batch_.data() + o.offset, o.size);
  (void)send_locked(packets);
}

void DirectSender::take_report(const rtcp::ReceptionReport& report) {
  // stream_ is const, so this check needs no lock.
  if (report.ssrc != stream_.ssrc) return;
  const auto rtt = rtcp::round_trip(report, rtcp::ntp_time(std::chrono::system_clock::now()));
  // If no round trip can be computed from the report, the policy is left unchanged.
  if (!rtt) return;
  std::lock_guard lock(mutex_);
  policy_.round_trip(*rtt);
}

void DirectSender::report_locked(std::chrono::steady_clock::time_point now) {
  // No report is sent until a frame has been accepted.
  if (!last_timestamp_ || now < next_report_) return;
  next_report_ = now + REPORT_INTERVAL;

  // The RTP time of this instant, on from the last frame's.
  const double since_frame = std::chrono::duration<double>(now - last_frame_at_).count();
  // With clock rate R, 0.5 s after a frame stamped T this gives T + round(0.5·R). The unsigned
  // addition wraps as RTP timestamps do.
  const auto rtp_time =
      *last_timestamp_ + static_cast<std::uint32_t>(std::llround(since_frame * rtp::VIDEO_CLOCK_RATE));
  // Elapsed time comes from the steady clock, but the NTP field comes from the wall clock.
  const std::uint64_t ntp = rtcp::ntp_time(std::chrono::system_clock::now());

  // Sender report (no report blocks: this side receives nothing), then the
  // source description with the session's CNAME.
  std::vector<std::uint8_t> packet;
  rtcp::append(packet, rtcp::SenderReport{.ssrc = stream_.ssrc,
                                          .ntp_time = ntp,
                                          .rtp_time = rtp_time,
                                          .packet_count = packet_count_,
                                          .octet_count = octet_count_,
                                          .reports = {}});
  rtcp::append(packet, rtcp::SourceDescription{stream_.ssrc, cname_});
  const std::size_t plain = packet.size();
  packet.resize(plain + srtp::MAX_TRAILER_SIZE);
  // Protection happens in place. `plain` is the clear length, and the result is the protected
  // size.
  const auto size = transport_->srtp.protect_rtcp(packet, plain);
  if (!size) {
    zarvo_core::log::get(LOG_TARGET)->debug("ssrc {}: sender report not protected: {}", stream_.ssrc, size.error());
    return;
  }
  // Only the protected bytes are sent, not the unused trailer room.
  const std::span<const std::uint8_t> report(packet.data(), *size);
  (void)send_locked(std::span(&report, 1));
}

}  // namespace zarvo_rtc::webrtc::detail
