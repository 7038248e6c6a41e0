// The WebRTC stack over GStreamer: one pipeline per peer connection with a
// webrtcbin (ICE by libnice), one appsrc branch per track. All GStreamer code
// of the engine lives in this file.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "sdp_text.hpp"
#include "zarvo_core/log.hpp"
#include "zarvo_rtc/rtp.hpp"
#include "zarvo_rtc/webrtc.hpp"

namespace zarvo_rtc::webrtc {

struct SampleTrack::Key {};
struct RtpTrack::Key {};
struct RtpSender::Key {};
struct PeerConnection::Key {};

namespace {

constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::uint8_t kTwccExtensionId = 1;
constexpr std::size_t kRtcpBacklog = 64;
// What a track may queue ahead of the network before its oldest frames are dropped.
constexpr guint64 kVideoQueueBytes = 16 * 1024 * 1024;
constexpr guint64 kAudioQueueBytes = 256 * 1024;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = zarvo_core::log::get("zarvo_rtc::peer");
  return log;
}

void init_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Set while one of our handlers runs on a thread of the stack: closing a
// connection there would wait for that very thread.
thread_local int t_stack_callback_depth = 0;
struct InStackCallback {
  InStackCallback() { ++t_stack_callback_depth; }
  ~InStackCallback() { --t_stack_callback_depth; }
  InStackCallback(const InStackCallback&) = delete;
  InStackCallback& operator=(const InStackCallback&) = delete;
};

char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_upper(x) == to_upper(y); });
}

std::string_view mime_subtype(std::string_view mime) {
  const auto slash = mime.find('/');
  return slash == std::string_view::npos ? std::string_view{} : mime.substr(slash + 1);
}

std::optional<MediaKind> kind_of(std::string_view mime) {
  const auto slash = mime.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (iequals(mime.substr(0, slash), "audio")) return MediaKind::Audio;
  if (iequals(mime.substr(0, slash), "video")) return MediaKind::Video;
  return std::nullopt;
}

// The RTP encoding name as GStreamer spells it: "H264", "OPUS", "AV1".
std::string encoding_name(const CodecCapability& c) {
  std::string name(mime_subtype(c.mime_type));
  std::transform(name.begin(), name.end(), name.begin(), to_upper);
  return name;
}

std::string gerror_text(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

// The caps that describe one registered codec to webrtcbin. Format
// parameters stay out: they would constrain what the payloaders accept (an
// H.264 level, say), and the offer gets the registered ones written in.
GstStructure* codec_structure(const RegisteredCodec& codec, bool transport_cc, guint ssrc) {
  const auto& cap = codec.capability;
  GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING,
                                      std::string(to_string(codec.kind)).c_str(), "encoding-name", G_TYPE_STRING,
                                      encoding_name(cap).c_str(), "payload", G_TYPE_INT, int{codec.payload_type},
                                      "clock-rate", G_TYPE_INT, static_cast<int>(cap.clock_rate), "ssrc", G_TYPE_UINT,
                                      ssrc, nullptr);
  if (codec.kind == MediaKind::Audio && cap.channels > 0) {
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(cap.channels).c_str(), nullptr);
  }
  if (transport_cc) {
    gst_structure_set(s, fmt::format("extmap-{}", kTwccExtensionId).c_str(), G_TYPE_STRING, kTwccUri, nullptr);
  }
  return s;
}

GstWebRTCPeerConnectionState gst_state_of(GObject* webrtc) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  return state;
}

PeerConnectionState from_gst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

// The packets of a compound RTCP packet that concern the stream `ssrc`:
// nothing when no packet is about it, else its packets with reception reports
// narrowed to it, plus the stream-independent packets.
std::vector<rtcp::Packet> narrow_to(const std::vector<rtcp::Packet>& packets, std::uint32_t ssrc) {
  std::vector<rtcp::Packet> out;
  bool about = false;
  for (const auto& packet : packets) {
    if (std::holds_alternative<rtcp::OtherPacket>(packet)) {
      out.push_back(packet);
      continue;
    }
    const auto sources = rtcp::media_sources(packet);
    if (std::find(sources.begin(), sources.end(), ssrc) == sources.end()) continue;
    about = true;
    rtcp::Packet copy = packet;
    auto keep_own = [ssrc](std::vector<rtcp::ReceptionReport>& reports) {
      std::erase_if(reports, [ssrc](const rtcp::ReceptionReport& r) { return r.ssrc != ssrc; });
    };
    if (auto* rr = std::get_if<rtcp::ReceiverReport>(&copy)) keep_own(rr->reports);
    if (auto* sr = std::get_if<rtcp::SenderReport>(&copy)) keep_own(sr->reports);
    out.push_back(std::move(copy));
  }
  if (!about) out.clear();
  return out;
}

}  // namespace

namespace detail {

// A track's place in one connection's pipeline.
struct Binding {
  GstElement* appsrc = nullptr;  // own reference
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;
  bool transport_cc = false;
  std::atomic<bool> closed{false};
  std::mutex time_mutex;
  GstClockTime next_pts = GST_CLOCK_TIME_NONE;

  Binding() = default;
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  ~Binding() {
    if (appsrc) gst_object_unref(appsrc);
  }

  // Sample timing: each frame starts where the previous one ended; the first
  // starts at the pipeline's present running time.
  void stamp(GstBuffer* buffer, std::chrono::nanoseconds duration) {
    const auto d = static_cast<GstClockTime>(std::max<std::int64_t>(duration.count(), 0));
    std::lock_guard lock(time_mutex);
    if (!GST_CLOCK_TIME_IS_VALID(next_pts)) {
      const GstClockTime now = gst_element_get_current_running_time(appsrc);
      next_pts = GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
    }
    GST_BUFFER_PTS(buffer) = next_pts;
    GST_BUFFER_DURATION(buffer) = d;
    next_pts += d;
  }

  Result<void> push(GstBuffer* buffer) {
    if (closed.load()) {
      gst_buffer_unref(buffer);
      return std::unexpected(Error{Error::Closed{}});
    }
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
    if (flow != GST_FLOW_OK) return std::unexpected(Error{Error::Stack{fmt::format("track write failed: {}", gst_flow_get_name(flow))}});
    return {};
  }
};

struct TrackState {
  bool rtp = false;
  CodecCapability capability;
  std::string id;
  std::string stream_id;
  std::mutex mutex;
  std::shared_ptr<Binding> binding;

  std::shared_ptr<Binding> current() {
    std::lock_guard lock(mutex);
    return binding;
  }
};

struct SenderState {
  using Packets = std::vector<rtcp::Packet>;
  std::uint32_t ssrc = 0;
  MediaKind kind = MediaKind::Video;
  std::mutex mutex;
  std::optional<Error> ended;
  std::deque<Packets> backlog;
  std::deque<Completion<Packets>> readers;

  void read(Completion<Packets> done) {
    std::unique_lock lock(mutex);
    if (ended) {
      const Error reason = *ended;
      lock.unlock();
      done(std::unexpected(reason));
      return;
    }
    if (!backlog.empty()) {
      Packets packets = std::move(backlog.front());
      backlog.pop_front();
      lock.unlock();
      done(std::move(packets));
      return;
    }
    readers.push_back(std::move(done));
  }

  void deliver(Packets packets) {
    std::unique_lock lock(mutex);
    if (ended) return;
    if (!readers.empty()) {
      auto done = std::move(readers.front());
      readers.pop_front();
      lock.unlock();
      done(std::move(packets));
      return;
    }
    backlog.push_back(std::move(packets));
    if (backlog.size() > kRtcpBacklog) backlog.pop_front();
  }

  void end(const Error& reason) {
    std::deque<Completion<Packets>> waiting;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = reason;
      backlog.clear();
      waiting.swap(readers);
    }
    for (auto& done : waiting) done(std::unexpected(reason));
  }
};

struct Connection : std::enable_shared_from_this<Connection> {
  struct Section {
    GstWebRTCRTPTransceiver* transceiver = nullptr;  // own reference
    sdp::SectionTrack track;
  };

  Configuration config;
  mutable std::mutex mutex;
  GstElement* pipeline = nullptr;  // own reference; null once closed
  GstElement* webrtc = nullptr;    // own reference; null once closed
  bool closed = false;
  PeerConnectionState state = PeerConnectionState::New;
  std::vector<std::shared_ptr<SenderState>> senders;
  std::vector<std::shared_ptr<Binding>> bindings;
  std::vector<Section> sections;
  std::vector<std::string> local_mids;
  std::vector<std::string> remote_mids;
  std::set<guint> rtcp_sessions;
  std::mt19937 random{std::random_device{}()};

  // Held while a handler runs, so that handlers see states in order.
  std::mutex handler_mutex;
  std::function<void(PeerConnectionState)> state_handler;
  std::function<void(std::optional<IceCandidateInit>)> candidate_handler;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // webrtcbin with a reference for the caller, or null once closed.
  GstElement* webrtc_ref() const {
    std::lock_guard lock(mutex);
    return webrtc ? GST_ELEMENT(gst_object_ref(webrtc)) : nullptr;
  }

  void report_state(PeerConnectionState next) {
    std::lock_guard handlers(handler_mutex);
    std::function<void(PeerConnectionState)> handler;
    {
      std::lock_guard lock(mutex);
      if (state == PeerConnectionState::Closed || state == next) return;
      if (closed && next != PeerConnectionState::Closed) return;
      state = next;
      handler = state_handler;
    }
    if (handler) handler(next);
  }

  void report_candidate(std::optional<IceCandidateInit> candidate) {
    std::lock_guard handlers(handler_mutex);
    std::function<void(std::optional<IceCandidateInit>)> handler;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      if (candidate && candidate->sdp_mline_index && *candidate->sdp_mline_index < local_mids.size() &&
          !local_mids[*candidate->sdp_mline_index].empty()) {
        candidate->sdp_mid = local_mids[*candidate->sdp_mline_index];
      }
      handler = candidate_handler;
    }
    if (handler) handler(std::move(candidate));
  }

  void route_rtcp(std::span<const std::uint8_t> bytes) {
    auto packets = rtcp::parse(bytes);
    if (!packets) {
      logger()->debug("rtcp dropped: {}", packets.error());
      return;
    }
    std::vector<std::shared_ptr<SenderState>> targets;
    {
      std::lock_guard lock(mutex);
      targets = senders;
    }
    for (const auto& sender : targets) {
      auto mine = narrow_to(*packets, sender->ssrc);
      if (!mine.empty()) sender->deliver(std::move(mine));
    }
  }

  void connect_rtcp_sessions();
  void close();
};

}  // namespace detail

namespace {

using detail::Connection;

// Signal data that does not keep the connection alive.
struct WeakConnection {
  std::weak_ptr<Connection> connection;
  static gpointer make(const std::shared_ptr<Connection>& c) { return new WeakConnection{c}; }
  static void free(gpointer data, GClosure*) { delete static_cast<WeakConnection*>(data); }
  static std::shared_ptr<Connection> lock(gpointer data) { return static_cast<WeakConnection*>(data)->connection.lock(); }
};

void handle_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  InStackCallback scope;
  if (auto c = WeakConnection::lock(data)) c->report_state(from_gst(gst_state_of(webrtc)));
}

void on_gathering_state(GObject* webrtc, GParamSpec*, gpointer data) {
  InStackCallback scope;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  if (auto c = WeakConnection::lock(data)) c->report_candidate(std::nullopt);
}

void handle_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  InStackCallback scope;
  auto c = WeakConnection::lock(data);
  if (!c || !candidate) return;
  IceCandidateInit init;
  init.candidate = candidate;
  init.sdp_mline_index = static_cast<std::uint16_t>(mline);
  c->report_candidate(std::move(init));
}

void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  InStackCallback scope;
  auto c = WeakConnection::lock(data);
  if (!c || !buffer) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  c->route_rtcp({map.data, map.size});
  gst_buffer_unmap(buffer, &map);
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    const bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (is_error) {
      gst_message_parse_error(message, &error, &debug);
    } else {
      gst_message_parse_warning(message, &error, &debug);
    }
    const std::string source = GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?";
    const std::string text = gerror_text(error, "unknown");
    if (is_error) {
      logger()->warn("stack error in {}: {}", source, text);
    } else {
      logger()->debug("stack warning in {}: {}", source, text);
    }
    g_free(debug);
  }
  // Nobody runs a main loop for this bus: every message ends here, and a
  // dropped message is ours to release.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// One asynchronous webrtcbin call: the completion fires once, with an error
// when the call is dropped unanswered.
template <class T>
struct PromiseCall {
  Completion<T> done;
  std::function<Result<T>(const GstStructure*)> on_reply;
  bool fired = false;

  void fire(Result<T> result) {
    if (fired) return;
    fired = true;
    auto callback = std::move(done);
    if (callback) callback(std::move(result));
  }
  PromiseCall() = default;
  PromiseCall(const PromiseCall&) = delete;
  PromiseCall& operator=(const PromiseCall&) = delete;
  ~PromiseCall() { fire(std::unexpected(Error{Error::Closed{}})); }

  static void changed(GstPromise* promise, gpointer data) {
    InStackCallback scope;
    auto* call = static_cast<PromiseCall*>(data);
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
      call->fire(std::unexpected(Error{Error::Closed{}}));
      return;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* error = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
      call->fire(std::unexpected(Error{Error::Stack{gerror_text(error, "unknown error")}}));
      return;
    }
    call->fire(call->on_reply(reply));
  }
  static void destroy(gpointer data) { delete static_cast<PromiseCall*>(data); }

  static GstPromise* make(Completion<T> done, std::function<Result<T>(const GstStructure*)> on_reply) {
    auto* call = new PromiseCall;
    call->done = std::move(done);
    call->on_reply = std::move(on_reply);
    return gst_promise_new_with_change_func(&PromiseCall::changed, call, &PromiseCall::destroy);
  }
};

Result<GstWebRTCSessionDescription*> to_gst(const SessionDescription& d) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &message) != GST_SDP_OK || !message) {
    if (message) gst_sdp_message_free(message);
    return std::unexpected(Error{Error::Malformed{"sdp does not parse"}});
  }
  return gst_webrtc_session_description_new(
      d.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
}

std::string sdp_text(const GstSDPMessage* message) {
  gchar* text = gst_sdp_message_as_text(message);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

void detail::Connection::connect_rtcp_sessions() {
  GstElement* bin = webrtc_ref();
  if (!bin) return;
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(bin), "rtpbin")) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex);
      n = std::max(sections.size(), std::max(local_mids.size(), remote_mids.size()));
    }
    for (guint id = 0; id < n; ++id) {
      {
        std::lock_guard lock(mutex);
        if (rtcp_sessions.contains(id)) continue;
      }
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
      if (!session) continue;
      g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp),
                            WeakConnection::make(shared_from_this()), &WeakConnection::free, GConnectFlags{});
      {
        std::lock_guard lock(mutex);
        rtcp_sessions.insert(id);
      }
      g_object_unref(session);
    }
    gst_object_unref(rtpbin);
  }
  // New transports and branches: let the sessions learn the pipeline's latency
  // so that they can time their sender reports.
  if (GstObject* parent = gst_object_get_parent(GST_OBJECT(bin))) {
    gst_bin_recalculate_latency(GST_BIN(parent));
    gst_object_unref(parent);
  }
  gst_object_unref(bin);
}

void detail::Connection::close() {
  GstElement* pipe = nullptr;
  GstElement* bin = nullptr;
  std::vector<std::shared_ptr<SenderState>> ending_senders;
  std::vector<std::shared_ptr<Binding>> ending_bindings;
  std::vector<Section> ending_sections;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    pipe = std::exchange(pipeline, nullptr);
    bin = std::exchange(webrtc, nullptr);
    ending_senders.swap(senders);
    ending_bindings.swap(bindings);
    ending_sections.swap(sections);
  }
  for (const auto& b : ending_bindings) b->closed = true;
  for (const auto& s : ending_senders) s->end(Error{Error::Closed{}});
  auto teardown = [pipe, bin, ending_sections = std::move(ending_sections)] {
    if (pipe) gst_element_set_state(pipe, GST_STATE_NULL);
    for (const auto& s : ending_sections) gst_object_unref(s.transceiver);
    if (bin) gst_object_unref(bin);
    if (pipe) gst_object_unref(pipe);
  };
  if (t_stack_callback_depth > 0) {
    std::thread(std::move(teardown)).detach();
  } else {
    teardown();
  }
  report_state(PeerConnectionState::Closed);
}

// ---- tracks ---------------------------------------------------------------

namespace {

std::shared_ptr<detail::TrackState> track_state(bool rtp, CodecCapability capability, std::string id,
                                                std::string stream_id) {
  auto state = std::make_shared<detail::TrackState>();
  state->rtp = rtp;
  state->capability = std::move(capability);
  state->id = std::move(id);
  state->stream_id = std::move(stream_id);
  return state;
}

}  // namespace

SampleTrack::SampleTrack(const Key&, std::shared_ptr<detail::TrackState> state) : state_(std::move(state)) {}

std::shared_ptr<SampleTrack> SampleTrack::create(CodecCapability capability, std::string id, std::string stream_id) {
  return std::make_shared<SampleTrack>(Key{}, track_state(false, std::move(capability), std::move(id), std::move(stream_id)));
}

const CodecCapability& SampleTrack::capability() const { return state_->capability; }
const std::string& SampleTrack::id() const { return state_->id; }
const std::string& SampleTrack::stream_id() const { return state_->stream_id; }

Result<void> SampleTrack::write_sample(const Sample& sample) {
  auto binding = state_->current();
  if (!binding) return {};
  if (sample.data.empty()) return std::unexpected(Error{Error::Malformed{"empty sample"}});
  GstBuffer* buffer = nullptr;
  if (sample.keep_alive) {
    auto* hold = new std::shared_ptr<const void>(sample.keep_alive);
    buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(sample.data.data()), sample.data.size(), 0,
        sample.data.size(), hold, [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); });
  } else {
    buffer = gst_buffer_new_memdup(sample.data.data(), sample.data.size());
  }
  binding->stamp(buffer, sample.duration);
  return binding->push(buffer);
}

RtpTrack::RtpTrack(const Key&, std::shared_ptr<detail::TrackState> state) : state_(std::move(state)) {}

std::shared_ptr<RtpTrack> RtpTrack::create(CodecCapability capability, std::string id, std::string stream_id) {
  return std::make_shared<RtpTrack>(Key{}, track_state(true, std::move(capability), std::move(id), std::move(stream_id)));
}

const CodecCapability& RtpTrack::capability() const { return state_->capability; }
const std::string& RtpTrack::id() const { return state_->id; }
const std::string& RtpTrack::stream_id() const { return state_->stream_id; }

Result<void> RtpTrack::write_rtp(std::span<const std::uint8_t> packet) {
  auto header = rtp::read_header(packet);
  if (!header) return std::unexpected(Error{Error::Malformed{"not an rtp packet"}});
  auto binding = state_->current();
  if (!binding) return {};
  const std::size_t fixed = rtp::HEADER_SIZE + 4 * std::size_t{header->csrc_count};
  if (packet.size() < fixed) return std::unexpected(Error{Error::Malformed{"not an rtp packet"}});
  // The transport-wide sequence number goes into a one-byte header extension
  // that the session fills in as it sends.
  const bool add_extension = binding->transport_cc && !header->extension;
  const std::size_t extension = add_extension ? 8 : 0;
  header->extension = header->extension || add_extension;
  header->payload_type = binding->payload_type;
  header->ssrc = binding->ssrc;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.size() + extension, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::uint8_t* out = map.data;
  std::copy_n(packet.data(), fixed, out);
  rtp::write_header(*header, std::span<std::uint8_t, rtp::HEADER_SIZE>(out, rtp::HEADER_SIZE));
  if (add_extension) {
    const std::uint8_t ext[8] = {0xBE, 0xDE, 0x00, 0x01, static_cast<std::uint8_t>(kTwccExtensionId << 4 | 1), 0, 0, 0};
    std::copy_n(ext, 8, out + fixed);
  }
  std::copy(packet.begin() + static_cast<std::ptrdiff_t>(fixed), packet.end(), out + fixed + extension);
  gst_buffer_unmap(buffer, &map);
  return binding->push(buffer);
}

// ---- senders ----------------------------------------------------------------

RtpSender::RtpSender(const Key&, std::shared_ptr<detail::SenderState> state) : state_(std::move(state)) {}

void RtpSender::read_rtcp(Completion<std::vector<rtcp::Packet>> done) { state_->read(std::move(done)); }
void RtpSender::stop() { state_->end(Error{Error::SenderStopped{}}); }
std::uint32_t RtpSender::ssrc() const { return state_->ssrc; }
MediaKind RtpSender::kind() const { return state_->kind; }

// ---- descriptions -------------------------------------------------------------

Result<SessionDescription> answer_from_sdp(std::string sdp) {
  GstSDPMessage* message = nullptr;
  const bool ok = gst_sdp_message_new_from_text(sdp.c_str(), &message) == GST_SDP_OK && message &&
                  gst_sdp_message_get_version(message) && std::string_view(gst_sdp_message_get_version(message)) == "0";
  if (message) gst_sdp_message_free(message);
  if (!ok) return std::unexpected(Error{Error::Malformed{"sdp answer does not parse"}});
  return SessionDescription{SdpType::Answer, std::move(sdp)};
}

// ---- connection -----------------------------------------------------------------

PeerConnection::PeerConnection(const Key&, std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}

PeerConnection::~PeerConnection() { connection_->close(); }

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Configuration configuration) {
  init_gstreamer();
  static std::atomic<unsigned> serial{0};
  auto c = std::make_shared<detail::Connection>();
  c->config = std::move(configuration);
  GstElement* pipeline = gst_pipeline_new(fmt::format("zarvo-pc{}", serial++).c_str());
  GstElement* webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!pipeline || !webrtc) {
    if (pipeline) gst_object_unref(pipeline);
    if (webrtc) gst_object_unref(webrtc);
    return std::unexpected(Error{Error::Stack{"webrtcbin is not available"}});
  }
  gst_object_ref_sink(webrtc);
  gst_bin_add(GST_BIN(pipeline), webrtc);
  c->pipeline = pipeline;
  c->webrtc = webrtc;
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // Sender reports map RTP time to the frames' capture time: the transports
  // never tell the sessions a send latency.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) {
    g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
    gst_object_unref(rtpbin);
  }

  bool have_stun = false;
  for (const auto& uri : c->config.ice_server_uris) {
    if (uri.starts_with("stun://")) {
      if (!have_stun) g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
      have_stun = true;
    } else {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
      if (!added) return std::unexpected(Error{Error::Invalid{"TURN server not accepted"}});
    }
  }
  {
    // No UPnP port mappings: candidates come from the interfaces and the
    // configured STUN and TURN servers only.
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    GObject* agent = nullptr;
    if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
    if (ice) gst_object_unref(ice);
  }
  if (!c->config.local_addresses.empty()) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    for (const auto& address : c->config.local_addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
      if (!added) {
        gst_object_unref(ice);
        return std::unexpected(Error{Error::Invalid{fmt::format("local address {} not accepted", address)}});
      }
    }
    gst_object_unref(ice);
  }

  g_signal_connect_data(webrtc, "notify::connection-state", G_CALLBACK(handle_connection_state),
                        WeakConnection::make(c), &WeakConnection::free, GConnectFlags{});
  g_signal_connect_data(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state),
                        WeakConnection::make(c), &WeakConnection::free, GConnectFlags{});
  g_signal_connect_data(webrtc, "on-ice-candidate", G_CALLBACK(handle_ice_candidate), WeakConnection::make(c),
                        &WeakConnection::free, GConnectFlags{});
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, &on_bus_message, nullptr, nullptr);
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return std::unexpected(Error{Error::Stack{"peer connection pipeline does not start"}});
  }
  return std::make_shared<PeerConnection>(Key{}, std::move(c));
}

namespace {

const RegisteredCodec* binding_codec(const std::vector<RegisteredCodec>& codecs, const CodecCapability& cap,
                                     MediaKind kind) {
  const RegisteredCodec* by_mime = nullptr;
  for (const auto& c : codecs) {
    if (c.kind != kind || !iequals(c.capability.mime_type, cap.mime_type)) continue;
    if (c.capability.sdp_fmtp_line == cap.sdp_fmtp_line && c.capability.clock_rate == cap.clock_rate &&
        c.capability.channels == cap.channels) {
      return &c;
    }
    if (!by_mime) by_mime = &c;
  }
  return by_mime;
}

Result<std::shared_ptr<RtpSender>> attach(const std::shared_ptr<detail::Connection>& c, detail::TrackState& track) {
  const auto kind = kind_of(track.capability.mime_type);
  if (!kind) return std::unexpected(Error{Error::Invalid{fmt::format("codec {} is not audio or video", track.capability.mime_type)}});
  const RegisteredCodec* codec = binding_codec(c->config.media_engine.codecs(), track.capability, *kind);
  if (!codec) return std::unexpected(Error{Error::Invalid{fmt::format("codec {} is not registered", track.capability.mime_type)}});
  const std::string subtype(mime_subtype(codec->capability.mime_type));
  const char* payloader = nullptr;
  if (!track.rtp) {
    if (*kind == MediaKind::Video && iequals(subtype, "H264")) payloader = "rtph264pay";
    if (*kind == MediaKind::Audio && iequals(subtype, "opus")) payloader = "rtpopuspay";
    if (!payloader) {
      return std::unexpected(Error{Error::Invalid{fmt::format("samples of {} cannot be packetized", codec->capability.mime_type)}});
    }
  }

  std::lock_guard track_lock(track.mutex);
  if (track.binding) return std::unexpected(Error{Error::Invalid{fmt::format("track {} is already added", track.id)}});
  std::lock_guard lock(c->mutex);
  if (c->closed) return std::unexpected(Error{Error::Closed{}});

  auto binding = std::make_shared<detail::Binding>();
  binding->payload_type = codec->payload_type;
  std::uniform_int_distribution<std::uint32_t> any_ssrc(1, 0xFFFFFFFFu);
  binding->ssrc = any_ssrc(c->random);
  binding->transport_cc = c->config.transport_cc;

  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = payloader ? gst_element_factory_make(payloader, nullptr) : nullptr;
  if (!appsrc || (payloader && !pay)) {
    if (appsrc) gst_object_unref(appsrc);
    if (pay) gst_object_unref(pay);
    return std::unexpected(Error{Error::Stack{fmt::format("{} is not available", payloader ? payloader : "appsrc")}});
  }
  GstCaps* src_caps = nullptr;
  if (track.rtp) {
    src_caps = gst_caps_new_full(codec_structure(*codec, binding->transport_cc, binding->ssrc), nullptr);
  } else if (*kind == MediaKind::Video) {
    src_caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                   G_TYPE_STRING, "au", nullptr);
  } else {
    src_caps = gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "channels", G_TYPE_INT,
                                   std::max(1, int{codec->capability.channels}), "rate", G_TYPE_INT,
                                   static_cast<int>(codec->capability.clock_rate), nullptr);
  }
  g_object_set(appsrc, "caps", src_caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp",
               track.rtp ? TRUE : FALSE, "block", FALSE, "max-bytes",
               *kind == MediaKind::Video ? kVideoQueueBytes : kAudioQueueBytes, "leaky-type",
               GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
  gst_caps_unref(src_caps);
  binding->appsrc = GST_ELEMENT(gst_object_ref(appsrc));

  gst_bin_add(GST_BIN(c->pipeline), appsrc);
  GstElement* last = appsrc;
  if (pay) {
    g_object_set(pay, "pt", guint{codec->payload_type}, "ssrc", binding->ssrc, "mtu", guint{rtp::RTP_PAYLOAD_MTU}, nullptr);
    if (iequals(subtype, "H264")) g_object_set(pay, "config-interval", -1, nullptr);
    if (binding->transport_cc) {
      GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(kTwccUri);
      if (ext) {
        gst_rtp_header_extension_set_id(ext, kTwccExtensionId);
        g_signal_emit_by_name(pay, "add-extension", ext);
        gst_object_unref(ext);
      }
    }
    gst_bin_add(GST_BIN(c->pipeline), pay);
    gst_element_link(appsrc, pay);
    last = pay;
  }

  GstPad* sink = gst_element_request_pad_simple(c->webrtc, "sink_%u");
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_set(sink, "msid", track.stream_id.c_str(), nullptr);
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  GstCaps* preferences = gst_caps_new_empty();
  for (const auto& registered : c->config.media_engine.codecs()) {
    if (registered.kind != *kind) continue;
    gst_caps_append_structure(preferences, codec_structure(registered, binding->transport_cc, binding->ssrc));
  }
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               preferences, nullptr);
  gst_caps_unref(preferences);
  if (*kind == MediaKind::Video && c->config.retransmit_on_nack) g_object_set(transceiver, "do-nack", TRUE, nullptr);

  GstPad* src = gst_element_get_static_pad(last, "src");
  const GstPadLinkReturn linked = gst_pad_link(src, sink);
  gst_object_unref(src);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK) {
    gst_object_unref(transceiver);
    return std::unexpected(Error{Error::Invalid{fmt::format("track {} does not link: {}", track.id, gst_pad_link_get_name(linked))}});
  }
  if (pay) gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(appsrc);
  gst_bin_recalculate_latency(GST_BIN(c->pipeline));

  auto sender_state = std::make_shared<detail::SenderState>();
  sender_state->ssrc = binding->ssrc;
  sender_state->kind = *kind;
  c->senders.push_back(sender_state);
  c->bindings.push_back(binding);
  c->sections.push_back({transceiver, {track.stream_id, track.id}});
  track.binding = std::move(binding);
  return std::make_shared<RtpSender>(RtpSender::Key{}, std::move(sender_state));
}

}  // namespace

Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(const std::shared_ptr<SampleTrack>& track) {
  return attach(connection_, *track->state_);
}

Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(const std::shared_ptr<RtpTrack>& track) {
  return attach(connection_, *track->state_);
}

void PeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> handler) {
  std::lock_guard lock(connection_->mutex);
  connection_->state_handler = std::move(handler);
}

void PeerConnection::on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler) {
  std::lock_guard lock(connection_->mutex);
  connection_->candidate_handler = std::move(handler);
}

void PeerConnection::create_offer(Completion<SessionDescription> done) {
  GstElement* webrtc = connection_->webrtc_ref();
  if (!webrtc) {
    done(std::unexpected(Error{Error::Closed{}}));
    return;
  }
  std::weak_ptr<detail::Connection> weak = connection_;
  GstPromise* promise = PromiseCall<SessionDescription>::make(
      std::move(done), [weak](const GstStructure* reply) -> Result<SessionDescription> {
        GstWebRTCSessionDescription* offer = nullptr;
        if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        if (!offer) return std::unexpected(Error{Error::Stack{"no offer"}});
        std::string text = sdp_text(offer->sdp);
        gst_webrtc_session_description_free(offer);
        auto c = weak.lock();
        if (!c) return std::unexpected(Error{Error::Closed{}});
        // Transceivers that have a media line keep it; the others get the
        // next lines, in the order they were added, as the offer lists them.
        std::vector<std::optional<sdp::SectionTrack>> tracks;
        {
          std::lock_guard lock(c->mutex);
          std::vector<const detail::Connection::Section*> unplaced;
          for (const auto& section : c->sections) {
            guint index = G_MAXUINT;
            g_object_get(section.transceiver, "mlineindex", &index, nullptr);
            if (index > 1024) {
              unplaced.push_back(&section);
              continue;
            }
            if (tracks.size() <= index) tracks.resize(index + 1);
            tracks[index] = section.track;
          }
          for (const auto* section : unplaced) tracks.push_back(section->track);
        }
        return SessionDescription{SdpType::Offer,
                                  sdp::rewrite_offer(text, c->config.media_engine.codecs(), tracks)};
      });
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
  gst_promise_unref(promise);
  gst_object_unref(webrtc);
}

namespace {

// Sets the local or the remote description; on success remembers its media
// ids and listens to the RTCP of the sessions it brings.
void set_description(const std::shared_ptr<detail::Connection>& connection, const char* signal,
                     std::vector<std::string> detail::Connection::*mids_of, const SessionDescription& description,
                     Completion<void> done) {
  GstElement* webrtc = connection->webrtc_ref();
  if (!webrtc) {
    done(std::unexpected(Error{Error::Closed{}}));
    return;
  }
  auto gst = to_gst(description);
  if (!gst) {
    gst_object_unref(webrtc);
    done(std::unexpected(gst.error()));
    return;
  }
  std::weak_ptr<detail::Connection> weak = connection;
  GstPromise* promise = PromiseCall<void>::make(
      std::move(done),
      [weak, mids_of, mids = sdp::media_ids(description.sdp)](const GstStructure*) -> Result<void> {
        if (auto c = weak.lock()) {
          {
            std::lock_guard lock(c->mutex);
            (*c).*mids_of = mids;
          }
          c->connect_rtcp_sessions();
        }
        return {};
      });
  g_signal_emit_by_name(webrtc, signal, *gst, promise);
  gst_webrtc_session_description_free(*gst);
  gst_promise_unref(promise);
  gst_object_unref(webrtc);
}

}  // namespace

void PeerConnection::set_local_description(SessionDescription description, Completion<void> done) {
  set_description(connection_, "set-local-description", &detail::Connection::local_mids, description, std::move(done));
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  GstElement* webrtc = connection_->webrtc_ref();
  if (!webrtc) return std::nullopt;
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(webrtc, "local-description", &description, nullptr);
  gst_object_unref(webrtc);
  if (!description) return std::nullopt;
  SessionDescription out{description->type == GST_WEBRTC_SDP_TYPE_ANSWER ? SdpType::Answer : SdpType::Offer,
                         sdp_text(description->sdp)};
  gst_webrtc_session_description_free(description);
  return out;
}

void PeerConnection::set_remote_description(SessionDescription description, Completion<void> done) {
  set_description(connection_, "set-remote-description", &detail::Connection::remote_mids, description,
                  std::move(done));
}

void PeerConnection::add_ice_candidate(IceCandidateInit candidate, Completion<void> done) {
  std::string_view text = candidate.candidate;
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.empty()) {
    done({});
    return;
  }
  std::optional<guint> mline;
  {
    std::lock_guard lock(connection_->mutex);
    if (candidate.sdp_mid) {
      const auto& mids = connection_->remote_mids.empty() ? connection_->local_mids : connection_->remote_mids;
      const auto it = std::find(mids.begin(), mids.end(), *candidate.sdp_mid);
      if (it != mids.end()) mline = static_cast<guint>(it - mids.begin());
    }
  }
  if (!mline && candidate.sdp_mline_index) mline = *candidate.sdp_mline_index;
  if (!mline) {
    done(std::unexpected(Error{Error::Malformed{"candidate names no known media section"}}));
    return;
  }
  GstElement* webrtc = connection_->webrtc_ref();
  if (!webrtc) {
    done(std::unexpected(Error{Error::Closed{}}));
    return;
  }
  g_signal_emit_by_name(webrtc, "add-ice-candidate", *mline, std::string(text).c_str());
  gst_object_unref(webrtc);
  done({});
}

PeerConnectionState PeerConnection::connection_state() const {
  std::lock_guard lock(connection_->mutex);
  return connection_->state;
}

void PeerConnection::close() { connection_->close(); }

}  // namespace zarvo_rtc::webrtc
