#include "direct_sender.hpp"

#include "big_endian.hpp"
#include "udp_batch.hpp"

#include <algorithm>
#include <cmath>

#include <nice/agent.h>

#include "zarvo_core/log.hpp"

namespace zarvo_rtc::webrtc::detail {
namespace {

using big_endian::be16;
using big_endian::put16;
using big_endian::put32;

constexpr std::string_view LOG_TARGET = "zarvo_rtc::direct";

// How often a binding looks for the handshake's key while it waits: looking
// walks the webrtcbin's elements; at 30 frames per second every frame looks,
// at 60 every other one.
constexpr auto LOOKUP_INTERVAL = std::chrono::milliseconds(20);
// Packets kept for NACKs: at 10 Mbit/s about half a second of video, longer
// than a viewer on a sane path waits before it gives a packet up.
constexpr std::size_t KEPT_PACKETS = 512;
// A sender report per second, as the stack's sessions send them for audio.
constexpr auto REPORT_INTERVAL = std::chrono::seconds(1);
// Seconds from 1900 (NTP's epoch) to 1970 (the system clock's).
constexpr std::uint64_t NTP_UNIX_OFFSET = 2208988800ULL;
// DTLS-SRTP's protection profile numbers as the stack's DTLS encoder reports them.
constexpr guint CIPHER_AES_128_ICM = 1;
constexpr guint AUTH_HMAC_SHA1_32 = 1;
constexpr guint AUTH_HMAC_SHA1_80 = 2;

std::string_view factory_name(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return {};
  const char* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return name ? std::string_view(name) : std::string_view{};
}

// Every element inside `bin`, at any depth, with a reference each.
std::vector<gst::Ref<GstElement>> all_elements(GstBin* bin) {
  std::vector<gst::Ref<GstElement>> out;
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        out.push_back(gst::share(GST_ELEMENT(g_value_get_object(&item))));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        out.clear();
        gst_iterator_resync(it);
        break;
      default: done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return out;
}

// The key the handshake gave the stack's SRTP encoder, with its profile;
// nothing before the handshake has ended.
struct HandshakeKey {
  srtp::Profile profile;
  std::vector<std::uint8_t> key_and_salt;
};

// `refused` is set for a profile (or key) this side cannot use.
std::optional<HandshakeKey> handshake_key(GstElement* dtlsenc, bool& refused) {
  GstBuffer* raw = nullptr;
  g_object_get(dtlsenc, "encoder-key", &raw, nullptr);
  const auto key = gst::adopt(raw);
  if (!key) return std::nullopt;
  guint cipher = 0;
  guint auth = 0;
  g_object_get(dtlsenc, "srtp-cipher", &cipher, "srtp-auth", &auth, nullptr);
  if (cipher != CIPHER_AES_128_ICM || (auth != AUTH_HMAC_SHA1_32 && auth != AUTH_HMAC_SHA1_80)) {
    if (!refused) {
      zarvo_core::log::get(LOG_TARGET)->warn("SRTP profile (cipher {}, auth {}) not supported: video not sent",
                                             cipher, auth);
    }
    refused = true;
    return std::nullopt;
  }
  const gst::Mapped map(key.get(), GST_MAP_READ);
  if (!map) return std::nullopt;
  return HandshakeKey{
      auth == AUTH_HMAC_SHA1_80 ? srtp::Profile::Aes128CmHmacSha1_80 : srtp::Profile::Aes128CmHmacSha1_32,
      std::vector<std::uint8_t>(map.bytes().begin(), map.bytes().end())};
}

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

// Hands the packets to the kernel on the socket of the agent's selected
// pair, when it is a plain UDP socket (send_datagrams); how many it took, or
// nothing when the pair is relayed, over TCP or not selected yet.
std::optional<std::size_t> send_on_socket(NiceAgent* agent, unsigned stream_id, unsigned component_id,
                                          std::span<const std::span<const std::uint8_t>> packets) {
  const gst::Ref<GObject> socket(G_OBJECT(nice_agent_get_selected_socket(agent, stream_id, component_id)));
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!socket || !nice_agent_get_selected_pair(agent, stream_id, component_id, &local, &remote) || !remote) {
    return std::nullopt;
  }
  sockaddr_storage to{};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
  return send_datagrams(g_socket_get_fd(G_SOCKET(socket.get())), to, packets);
}

// Hands the packets to the agent, batched; how many it took.
std::size_t send_all(GObject* agent, unsigned stream_id, unsigned component_id,
                     std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.empty()) return 0;
  if (const auto sent = send_on_socket(NICE_AGENT(agent), stream_id, component_id, packets)) return *sent;
  thread_local std::vector<GOutputVector> vectors;
  thread_local std::vector<NiceOutputMessage> messages;
  vectors.resize(packets.size());
  messages.resize(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    vectors[i] = {packets[i].data(), packets[i].size()};
    messages[i] = {&vectors[i], 1};
  }
  GError* error = nullptr;
  const gint sent = nice_agent_send_messages_nonblocking(NICE_AGENT(agent), stream_id, component_id, messages.data(),
                                                         static_cast<guint>(messages.size()), nullptr, &error);
  if (error) g_error_free(error);
  return sent < 0 ? 0 : static_cast<std::size_t>(sent);
}

}  // namespace

DirectSender::DirectSender(gst::Ref<GstElement> webrtc, Stream stream, std::string name)
    : stream_(stream), name_(std::move(name)), webrtc_(std::move(webrtc)), kept_(KEPT_PACKETS) {}

DirectSender::~DirectSender() { close(); }

void DirectSender::close() {
  gst::Ref<GstElement> webrtc;
  gst::Ref<GObject> agent;
  {
    std::lock_guard lock(mutex_);
    webrtc = std::move(webrtc_);
    agent = std::move(agent_);
    srtp_.reset();
    kept_.clear();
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

bool DirectSender::ready_locked(std::chrono::steady_clock::time_point now) {
  if (srtp_ && agent_) return true;
  if (!webrtc_ || now < next_lookup_) return false;
  next_lookup_ = now + LOOKUP_INTERVAL;

  // The RTP component's sink of the bundled transport, and the DTLS encoder
  // beside it in the same transport.
  gst::Ref<GstElement> sink;
  for (auto& element : all_elements(GST_BIN(webrtc_.get()))) {
    if (factory_name(element.get()) != "nicesink") continue;
    guint component = 0;
    g_object_get(element.get(), "component", &component, nullptr);
    if (component == NICE_COMPONENT_TYPE_RTP) {
      sink = std::move(element);
      break;
    }
  }
  if (!sink) return false;
  const auto transport = gst::adopt(GST_ELEMENT(gst_object_get_parent(GST_OBJECT(sink.get()))));
  if (!transport || !GST_IS_BIN(transport.get())) return false;
  std::optional<HandshakeKey> key;
  for (auto& element : all_elements(GST_BIN(transport.get()))) {
    if (factory_name(element.get()) != "dtlsenc") continue;
    if ((key = handshake_key(element.get(), key_refused_))) break;
  }
  if (!key) return false;

  auto sender = srtp::Sender::create(key->profile, key->key_and_salt);
  std::fill(key->key_and_salt.begin(), key->key_and_salt.end(), std::uint8_t{0});
  if (!sender) {
    if (!key_refused_) zarvo_core::log::get(LOG_TARGET)->warn("SRTP key not usable: {}", sender.error());
    key_refused_ = true;
    return false;
  }
  GObject* agent = nullptr;
  guint stream_id = 0;
  g_object_get(sink.get(), "agent", &agent, "stream", &stream_id, nullptr);
  agent_ = gst::adopt(agent);
  if (!agent_) return false;
  stream_id_ = stream_id;
  component_id_ = NICE_COMPONENT_TYPE_RTP;
  srtp_.emplace(std::move(*sender));
  cname_ = session_cname(webrtc_.get());
  zarvo_core::log::get(LOG_TARGET)->debug("ssrc {}: sending directly (stream {})", stream_.ssrc, stream_id_);
  return true;
}

bool DirectSender::append_locked(const rtp::Header& header, std::span<const std::uint8_t> payload) {
  const std::size_t extension = stream_.transport_cc_id != 0 ? rtp::TRANSPORT_CC_BLOCK_SIZE : 0;
  const std::size_t plain = rtp::HEADER_SIZE + extension + payload.size();
  const std::size_t start = batch_.size();
  batch_.resize(start + plain + srtp::MAX_TRAILER_SIZE);
  std::uint8_t* p = batch_.data() + start;
  rtp::Header out = header;
  out.padding = false;
  out.csrc_count = 0;
  out.extension = extension > 0;
  out.payload_type = stream_.payload_type;
  out.ssrc = stream_.ssrc;
  rtp::write_header(out, std::span<std::uint8_t, rtp::HEADER_SIZE>(p, rtp::HEADER_SIZE));
  if (extension > 0) {
    rtp::write_transport_cc_block(stream_.transport_cc_id, transport_sequence_++,
                                  std::span<std::uint8_t, rtp::TRANSPORT_CC_BLOCK_SIZE>(p + rtp::HEADER_SIZE,
                                                                                        rtp::TRANSPORT_CC_BLOCK_SIZE));
  }
  std::copy(payload.begin(), payload.end(), p + rtp::HEADER_SIZE + extension);
  const auto size = srtp_->protect_rtp(std::span<std::uint8_t>(p, plain + srtp::MAX_TRAILER_SIZE), plain);
  if (!size) {
    batch_.resize(start);
    zarvo_core::log::get(LOG_TARGET)->debug("ssrc {}: packet not protected: {}", stream_.ssrc, size.error());
    return false;
  }
  batch_.resize(start + *size);
  outgoing_.push_back({start, *size});
  ++packet_count_;
  octet_count_ += static_cast<std::uint32_t>(payload.size());
  return true;
}

std::size_t DirectSender::transmit_locked(const QueuedFrame& frame, std::size_t from) {
  std::size_t total = 0;
  for (std::size_t i = from; i < frame.payloads.size(); ++i) {
    total += rtp::HEADER_SIZE + rtp::TRANSPORT_CC_BLOCK_SIZE + frame.payloads[i].bytes.size() + srtp::MAX_TRAILER_SIZE;
  }
  batch_.clear();
  outgoing_.clear();
  batch_.reserve(total);
  for (std::size_t i = from; i < frame.payloads.size(); ++i) {
    const auto& payload = frame.payloads[i];
    const auto sequence = static_cast<std::uint16_t>(frame.first_sequence + i);
    // A packet that cannot be protected never leaves; the rest of the frame
    // still does, and the viewer sees the loss.
    if (append_locked({.marker = payload.marker, .sequence = sequence, .timestamp = frame.timestamp}, payload.bytes)) {
      outgoing_.back().index = i;
    }
  }
  thread_local std::vector<std::span<const std::uint8_t>> packets;
  packets.clear();
  for (const auto& o : outgoing_) packets.emplace_back(batch_.data() + o.offset, o.size);
  const std::size_t sent = send_all(agent_.get(), stream_id_, component_id_, packets);
  for (std::size_t i = 0; i < sent; ++i) {
    const std::uint16_t sequence = be16(packets[i].data() + 2);
    Kept& slot = kept_[sequence % KEPT_PACKETS];
    slot.held = true;
    slot.sequence = sequence;
    slot.bytes.assign(packets[i].begin(), packets[i].end());
  }
  // Taken: everything up to the first packet the socket refused (packets that
  // could not be protected are gone too).
  return (sent < outgoing_.size() ? outgoing_[sent].index : frame.payloads.size()) - from;
}

void DirectSender::log_drops_locked(std::chrono::steady_clock::time_point now) {
  if (!queue_ || now < next_drop_log_) return;
  const auto& counts = queue_->counts();
  if (counts.frames_dropped == logged_drops_.frames_dropped) return;
  next_drop_log_ = now + std::chrono::seconds(1);
  zarvo_core::log::get(LOG_TARGET)
      ->debug("viewer {}: {} video frames ({} packets) dropped to reach the live edge, {} in all", name_,
              counts.frames_dropped - logged_drops_.frames_dropped,
              counts.packets_dropped - logged_drops_.packets_dropped, counts.frames_dropped);
  logged_drops_ = counts;
}

Result<void> DirectSender::send_frame(const rtp::Payloads& payloads, std::uint32_t timestamp,
                                      std::uint16_t first_sequence, bool keyframe) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (!webrtc_) return std::unexpected(Error{Error::Closed{}});
  if (payloads.empty() || !ready_locked(now)) return {};
  if (!queue_) queue_.emplace(first_sequence);
  if (queue_->push({.payloads = payloads, .timestamp = timestamp, .keyframe = keyframe}, now)) {
    last_timestamp_ = timestamp;
    last_frame_at_ = now;
  }
  queue_->pump(now, [this](const QueuedFrame& frame, std::size_t from) { return transmit_locked(frame, from); });
  log_drops_locked(now);
  report_locked(now);
  return {};
}

void DirectSender::resend(const rtcp::TransportLayerNack& nack) {
  std::lock_guard lock(mutex_);
  if (!webrtc_ || !srtp_ || !agent_ || nack.media_ssrc != stream_.ssrc) return;
  thread_local std::vector<std::span<const std::uint8_t>> packets;
  packets.clear();
  for (const auto& pair : nack.pairs) {
    for (unsigned bit = 0; bit <= 16; ++bit) {
      if (bit > 0 && !(pair.lost_packets & (1u << (bit - 1)))) continue;
      const auto sequence = static_cast<std::uint16_t>(pair.packet_id + bit);
      const Kept& slot = kept_[sequence % KEPT_PACKETS];
      if (slot.held && slot.sequence == sequence) packets.emplace_back(slot.bytes);
    }
  }
  (void)send_all(agent_.get(), stream_id_, component_id_, packets);
}

void DirectSender::report_locked(std::chrono::steady_clock::time_point now) {
  if (!last_timestamp_ || now < next_report_) return;
  next_report_ = now + REPORT_INTERVAL;

  // The RTP time of this instant, on from the last frame's.
  const double since_frame = std::chrono::duration<double>(now - last_frame_at_).count();
  const auto rtp_time =
      *last_timestamp_ + static_cast<std::uint32_t>(std::llround(since_frame * rtp::VIDEO_CLOCK_RATE));
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wall);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - seconds).count();
  const std::uint64_t ntp = (static_cast<std::uint64_t>(seconds.count()) + NTP_UNIX_OFFSET) << 32 |
                            ((static_cast<std::uint64_t>(nanos) << 32) / 1'000'000'000ULL);

  // Sender report (no report blocks: this side receives nothing), then the
  // source description with the session's CNAME.
  const std::string_view cname = std::string_view(cname_).substr(0, 255);
  const std::size_t sdes_chunk = 4 + 2 + cname.size() + 1;  // SSRC, CNAME item, end of list
  const std::size_t sdes_size = 4 + (sdes_chunk + 3) / 4 * 4;
  const std::size_t plain = 28 + sdes_size;
  std::vector<std::uint8_t> packet(plain + srtp::MAX_TRAILER_SIZE, 0);
  std::uint8_t* p = packet.data();
  p[0] = 0x80;
  p[1] = 200;
  put16(p + 2, 6);
  put32(p + 4, stream_.ssrc);
  put32(p + 8, static_cast<std::uint32_t>(ntp >> 32));
  put32(p + 12, static_cast<std::uint32_t>(ntp));
  put32(p + 16, rtp_time);
  put32(p + 20, packet_count_);
  put32(p + 24, octet_count_);
  std::uint8_t* s = p + 28;
  s[0] = 0x81;
  s[1] = 202;
  put16(s + 2, static_cast<std::uint16_t>(sdes_size / 4 - 1));
  put32(s + 4, stream_.ssrc);
  s[8] = 1;  // CNAME
  s[9] = static_cast<std::uint8_t>(cname.size());
  std::copy(cname.begin(), cname.end(), s + 10);
  const auto size = srtp_->protect_rtcp(packet, plain);
  if (!size) {
    zarvo_core::log::get(LOG_TARGET)->debug("ssrc {}: sender report not protected: {}", stream_.ssrc, size.error());
    return;
  }
  const std::span<const std::uint8_t> report(packet.data(), *size);
  (void)send_all(agent_.get(), stream_id_, component_id_, std::span(&report, 1));
}

}  // namespace zarvo_rtc::webrtc::detail
