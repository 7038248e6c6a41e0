// The connection: one GStreamer pipeline per peer connection with a
// webrtcbin (ICE by libnice). Its states and local candidates, offers and
// descriptions, remote candidates, incoming RTCP, and closing.
#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "connection.hpp"
#include "ice_servers.hpp"
#include "zarvo_core/log.hpp"

namespace zarvo_rtc::webrtc {

struct PeerConnection::Key {};

namespace {

using detail::Connection;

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

// Signal data that does not keep the connection alive.
struct WeakConnection {
  std::weak_ptr<Connection> connection;
  static gpointer make(const std::shared_ptr<Connection>& c) { return new WeakConnection{c}; }
  static void free(gpointer data, GClosure*) { delete static_cast<WeakConnection*>(data); }
  static std::shared_ptr<Connection> lock(gpointer data) { return static_cast<WeakConnection*>(data)->connection.lock(); }
};

void connect_weak(gpointer instance, const char* signal, GCallback handler, const std::shared_ptr<Connection>& c) {
  g_signal_connect_data(instance, signal, handler, WeakConnection::make(c), &WeakConnection::free, GConnectFlags{});
}

void notify_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  gst::InStackCallback scope;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (auto c = WeakConnection::lock(data)) c->report_state(from_gst(state));
}

void notify_gathering_state(GObject* webrtc, GParamSpec*, gpointer data) {
  gst::InStackCallback scope;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  if (auto c = WeakConnection::lock(data)) c->report_candidate(std::nullopt);
}

void handle_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  gst::InStackCallback scope;
  auto c = WeakConnection::lock(data);
  if (!c || !candidate) return;
  IceCandidateInit init;
  init.candidate = candidate;
  init.sdp_mline_index = static_cast<std::uint16_t>(mline);
  c->report_candidate(std::move(init));
}

void handle_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  gst::InStackCallback scope;
  auto c = WeakConnection::lock(data);
  if (!c || !buffer) return;
  const gst::Mapped map(buffer, GST_MAP_READ);
  if (map) c->route_rtcp(map.bytes());
}

// ICE servers and local addresses. No UPnP port mappings: candidates come
// from the interfaces and the configured STUN and TURN servers only.
// webrtcbin gets a server named by a host name (but "turns:") at the address
// the stack has looked up for it (ice_servers.hpp), never the name: a server
// whose name is still being looked up, or does not resolve, is left out, as
// libnice leaves out one whose name does not resolve.
Result<void> configure_ice(GstElement* webrtc, const Configuration& config) {
  bool have_stun = false;
  for (const auto& given : config.ice_server_uris) {
    const bool stun = given.starts_with("stun://");
    if (stun && have_stun) continue;  // the first STUN server is the one used
    have_stun = have_stun || stun;
    std::string uri = given;
    if (const auto host = detail::lookup_host(given)) {
      const auto known = detail::address_of(*host);
      if (!known || !*known) {
        zarvo_core::log::get("zarvo_rtc::peer")
            ->debug("{}: ICE server {} left out: {}", config.name, *host, known ? "it does not resolve" : "being looked up");
        continue;
      }
      uri = detail::with_address(given, **known);
    }
    if (stun) {
      g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
    } else {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
      if (!added) return std::unexpected(Error{Error::Invalid{"TURN server not accepted"}});
    }
  }
  GstWebRTCICE* ice_agent = nullptr;
  g_object_get(webrtc, "ice-agent", &ice_agent, nullptr);
  const auto ice = gst::adopt(ice_agent);
  if (!ice) return std::unexpected(Error{Error::Stack{"webrtcbin has no ICE agent"}});
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) {
    GObject* nice = nullptr;
    g_object_get(ice.get(), "agent", &nice, nullptr);
    if (const auto agent = gst::adopt(nice)) g_object_set(agent.get(), "upnp", FALSE, nullptr);
  }
  for (const auto& address : config.local_addresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &added);
    if (!added) return std::unexpected(Error{Error::Invalid{fmt::format("local address {} not accepted", address)}});
  }
  return {};
}

Result<gst::Ref<GstWebRTCSessionDescription>> to_gst(const SessionDescription& d) {
  auto message = gst::parse_sdp(d.sdp);
  if (!message) return std::unexpected(Error{Error::Malformed{"sdp does not parse"}});
  return gst::adopt(gst_webrtc_session_description_new(
      d.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message.release()));
}

// Sets the local or the remote description; on success remembers its media
// ids and listens to the RTCP of the sessions it brings.
void set_description(const std::shared_ptr<Connection>& connection, const char* signal,
                     std::vector<std::string> Connection::*mids_of, const SessionDescription& description,
                     Completion<void> done) {
  const auto webrtc = connection->webrtc_ref();
  if (!webrtc) {
    done(std::unexpected(Error{Error::Closed{}}));
    return;
  }
  const auto gst_description = to_gst(description);
  if (!gst_description) {
    done(std::unexpected(gst_description.error()));
    return;
  }
  std::weak_ptr<Connection> weak = connection;
  const auto promise = gst::PromiseCall<void>::make(
      std::move(done),
      [weak, mids_of, mids = sdp::media_ids(description.sdp)](const GstStructure*) -> Result<void> {
        if (auto c = weak.lock()) {
          {
            std::lock_guard lock(c->mutex);
            (*c).*mids_of = mids;
          }
          c->connect_rtcp_sessions();
          c->pair_retransmissions();
        }
        return {};
      });
  g_signal_emit_by_name(webrtc.get(), signal, gst_description->get(), promise.get());
}

}  // namespace

// ---- the connection's own work ---------------------------------------------------

gst::Ref<GstElement> detail::Connection::webrtc_ref() const {
  std::lock_guard lock(mutex);
  return gst::share(webrtc.get());
}

void detail::Connection::report_state(PeerConnectionState next) {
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

void detail::Connection::report_candidate(std::optional<IceCandidateInit> candidate) {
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

void detail::Connection::route_rtcp(std::span<const std::uint8_t> bytes) {
  const auto packets = rtcp::parse(bytes);
  if (!packets) {
    zarvo_core::log::get("zarvo_rtc::peer")->debug("rtcp dropped: {}", packets.error());
    return;
  }
  std::vector<std::shared_ptr<SenderState>> targets;
  std::vector<std::shared_ptr<Binding>> direct;
  {
    std::lock_guard lock(mutex);
    targets = senders;
    for (const auto& b : bindings) {
      if (b->direct) direct.push_back(b);
    }
  }
  // The direct way answers NACKs itself and times its answers by the round trip the reports tell.
  for (const auto& packet : *packets) {
    if (const auto* nack = std::get_if<rtcp::TransportLayerNack>(&packet)) {
      for (const auto& b : direct) b->direct->resend(*nack);
    }
    const auto* reports = std::get_if<rtcp::ReceiverReport>(&packet) ? &std::get<rtcp::ReceiverReport>(packet).reports
                          : std::get_if<rtcp::SenderReport>(&packet)  ? &std::get<rtcp::SenderReport>(packet).reports
                                                                      : nullptr;
    if (!reports) continue;
    for (const auto& block : *reports) {
      for (const auto& b : direct) b->direct->take_report(block);
    }
  }
  for (const auto& sender : targets) sender->take(*packets);
}

void detail::Connection::pair_retransmissions() {
  const auto bin = webrtc_ref();
  if (!bin) return;
  GstWebRTCSessionDescription* local = nullptr;
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(bin.get(), "local-description", &local, "remote-description", &remote, nullptr);
  const auto offer = gst::adopt(local);
  const auto answer = gst::adopt(remote);
  if (!offer || !answer || offer->type != GST_WEBRTC_SDP_TYPE_OFFER || answer->type != GST_WEBRTC_SDP_TYPE_ANSWER) {
    return;
  }
  const std::string offer_text = gst::sdp_text(offer->sdp);
  const std::string answer_text = gst::sdp_text(answer->sdp);
  std::vector<std::pair<std::shared_ptr<Binding>, std::uint16_t>> direct;
  {
    std::lock_guard lock(mutex);
    for (const auto& b : bindings) {
      if (b->direct) direct.emplace_back(b, std::uniform_int_distribution<std::uint16_t>(0, 0xFFFF)(random));
    }
  }
  for (const auto& [b, first_sequence] : direct) {
    b->direct->set_rtx(sdp::rtx_pairing(offer_text, answer_text, b->ssrc, b->payload_type), first_sequence);
  }
}

void detail::Connection::connect_rtcp_sessions() {
  const auto bin = webrtc_ref();
  if (!bin) return;
  if (const auto rtpbin = gst::adopt(gst_bin_get_by_name(GST_BIN(bin.get()), "rtpbin"))) {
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
      GObject* internal = nullptr;
      g_signal_emit_by_name(rtpbin.get(), "get-internal-session", id, &internal);
      const auto session = gst::adopt(internal);
      if (!session) continue;
      connect_weak(session.get(), "on-receiving-rtcp", G_CALLBACK(handle_rtcp), shared_from_this());
      std::lock_guard lock(mutex);
      rtcp_sessions.insert(id);
    }
  }
  // New transports and branches: let the sessions learn the pipeline's latency
  // so that they can time their sender reports.
  if (const auto parent = gst::adopt(gst_object_get_parent(GST_OBJECT(bin.get())))) {
    gst_bin_recalculate_latency(GST_BIN(parent.get()));
  }
}

void detail::Connection::close() {
  gst::Ref<GstElement> ending_pipeline;
  gst::Ref<GstElement> ending_webrtc;
  std::vector<std::shared_ptr<SenderState>> ending_senders;
  std::vector<std::shared_ptr<Binding>> ending_bindings;
  std::vector<Section> ending_sections;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    ending_pipeline = std::move(pipeline);
    ending_webrtc = std::move(webrtc);
    ending_senders.swap(senders);
    ending_bindings.swap(bindings);
    ending_sections.swap(sections);
  }
  for (const auto& b : ending_bindings) {
    b->closed = true;
    if (b->direct) b->direct->close();
  }
  for (const auto& s : ending_senders) s->end(Error{Error::Closed{}});
  auto teardown = [pipe = std::move(ending_pipeline), bin = std::move(ending_webrtc),
                   sections = std::move(ending_sections)]() mutable {
    if (pipe) gst_element_set_state(pipe.get(), GST_STATE_NULL);
    sections.clear();
    bin.reset();
    pipe.reset();
  };
  if (gst::InStackCallback::active()) {
    std::thread(std::move(teardown)).detach();
  } else {
    teardown();
  }
  report_state(PeerConnectionState::Closed);
}

// ---- descriptions -----------------------------------------------------------------

void look_up_ice_servers(const std::vector<std::string>& uris, std::function<void()> answered) {
  std::vector<std::string> hosts;
  for (const auto& uri : uris) {
    if (auto host = detail::lookup_host(uri)) hosts.push_back(std::move(*host));
  }
  // Called once, by the last host to be answered.
  auto left = std::make_shared<std::atomic<std::size_t>>(hosts.size() + 1);
  auto one_answered = [left, answered = std::move(answered)] {
    if (left->fetch_sub(1) == 1 && answered) answered();
  };
  for (const auto& host : hosts) detail::address_of(host, one_answered);
  one_answered();
}

Result<SessionDescription> answer_from_sdp(std::string sdp) {
  const auto message = gst::parse_sdp(sdp);
  const char* version = message ? gst_sdp_message_get_version(message.get()) : nullptr;
  if (!version || std::string_view(version) != "0") {
    return std::unexpected(Error{Error::Malformed{"sdp answer does not parse"}});
  }
  return SessionDescription{SdpType::Answer, std::move(sdp)};
}

// ---- the handle ---------------------------------------------------------------------

PeerConnection::PeerConnection(const Key&, std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}

PeerConnection::~PeerConnection() { connection_->close(); }

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Configuration configuration) {
  gst::init();
  static std::atomic<unsigned> serial{0};
  auto c = std::make_shared<Connection>();
  c->config = std::move(configuration);
  auto pipeline = gst::make_pipeline(fmt::format("zarvo-pc{}", serial++));
  auto webrtc = gst::make_element("webrtcbin", "webrtc");
  if (!pipeline || !webrtc) return std::unexpected(Error{Error::Stack{"webrtcbin is not available"}});
  gst_bin_add(GST_BIN(pipeline.get()), webrtc.get());
  g_object_set(webrtc.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // Sender reports map RTP time to the frames' capture time: the transports
  // never tell the sessions a send latency.
  if (const auto rtpbin = gst::adopt(gst_bin_get_by_name(GST_BIN(webrtc.get()), "rtpbin"))) {
    g_object_set(rtpbin.get(), "rtcp-sync-send-time", FALSE, nullptr);
    if (c->config.transport_cc) {
      detail::number_outgoing_packets(rtpbin.get(), c->transport_sequence, detail::TRANSPORT_CC_EXTENSION_ID);
    }
  }
  if (auto configured = configure_ice(webrtc.get(), c->config); !configured) {
    return std::unexpected(configured.error());
  }

  connect_weak(webrtc.get(), "notify::connection-state", G_CALLBACK(notify_connection_state), c);
  connect_weak(webrtc.get(), "notify::ice-gathering-state", G_CALLBACK(notify_gathering_state), c);
  connect_weak(webrtc.get(), "on-ice-candidate", G_CALLBACK(handle_ice_candidate), c);
  gst::drop_bus_messages(pipeline.get());
  c->pipeline = std::move(pipeline);
  c->webrtc = std::move(webrtc);
  if (gst_element_set_state(c->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return std::unexpected(Error{Error::Stack{"peer connection pipeline does not start"}});
  }
  return std::make_shared<PeerConnection>(Key{}, std::move(c));
}

Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(const std::shared_ptr<SampleTrack>& track) {
  return detail::attach(connection_, *track->state_);
}

Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(const std::shared_ptr<RtpTrack>& track) {
  return detail::attach(connection_, *track->state_);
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
  const auto webrtc = connection_->webrtc_ref();
  if (!webrtc) {
    done(std::unexpected(Error{Error::Closed{}}));
    return;
  }
  std::weak_ptr<Connection> weak = connection_;
  const auto promise = gst::PromiseCall<SessionDescription>::make(
      std::move(done), [weak](const GstStructure* reply) -> Result<SessionDescription> {
        GstWebRTCSessionDescription* made = nullptr;
        if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr);
        const auto offer = gst::adopt(made);
        if (!offer) return std::unexpected(Error{Error::Stack{"no offer"}});
        const std::string text = gst::sdp_text(offer->sdp);
        auto c = weak.lock();
        if (!c) return std::unexpected(Error{Error::Closed{}});
        // Transceivers that have a media line keep it; the others get the
        // next lines, in the order they were added, as the offer lists them.
        std::vector<std::optional<sdp::SectionTrack>> tracks;
        {
          std::lock_guard lock(c->mutex);
          std::vector<const Connection::Section*> unplaced;
          for (const auto& section : c->sections) {
            guint index = G_MAXUINT;
            g_object_get(section.transceiver.get(), "mlineindex", &index, nullptr);
            if (index > 1024) {
              unplaced.push_back(&section);
              continue;
            }
            if (tracks.size() <= index) tracks.resize(index + 1);
            tracks[index] = section.track;
          }
          for (const auto* section : unplaced) tracks.push_back(section->track);
        }
        return SessionDescription{SdpType::Offer, sdp::rewrite_offer(text, c->config.media_engine.codecs(), tracks)};
      });
  g_signal_emit_by_name(webrtc.get(), "create-offer", nullptr, promise.get());
}

void PeerConnection::set_local_description(SessionDescription description, Completion<void> done) {
  set_description(connection_, "set-local-description", &Connection::local_mids, description, std::move(done));
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  const auto webrtc = connection_->webrtc_ref();
  if (!webrtc) return std::nullopt;
  GstWebRTCSessionDescription* current = nullptr;
  g_object_get(webrtc.get(), "local-description", &current, nullptr);
  const auto description = gst::adopt(current);
  if (!description) return std::nullopt;
  return SessionDescription{description->type == GST_WEBRTC_SDP_TYPE_ANSWER ? SdpType::Answer : SdpType::Offer,
                            gst::sdp_text(description->sdp)};
}

void PeerConnection::set_remote_description(SessionDescription description, Completion<void> done) {
  set_description(connection_, "set-remote-description", &Connection::remote_mids, description, std::move(done));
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
  const auto webrtc = connection_->webrtc_ref();
  if (!webrtc) {
    done(std::unexpected(Error{Error::Closed{}}));
    return;
  }
  g_signal_emit_by_name(webrtc.get(), "add-ice-candidate", *mline, std::string(text).c_str());
  done({});
}

PeerConnectionState PeerConnection::connection_state() const {
  std::lock_guard lock(connection_->mutex);
  return connection_->state;
}

void PeerConnection::close() { connection_->close(); }

}  // namespace zarvo_rtc::webrtc
