// Tracks and senders: a track's branch in a connection's pipeline (appsrc,
// payloader, transceiver), the frames written to it, and the RTCP that
// reaches its sender.
#include <algorithm>

#include <fmt/format.h>

#include "connection.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_rtc_webrtc/rtp.hpp"

namespace zarvo_rtc::webrtc {

struct SampleTrack::Key {};
struct RtpTrack::Key {};
struct RtpSender::Key {};

namespace {

using zarvo_core::text::iequals;

// Compound RTCP packets a sender keeps while no reader waits. The engine's
// reader takes each as it arrives, so the backlog only fills while it is
// held up; 64 is several seconds of reports and feedback, and older ones are
// stale for the bitrate controller, so the oldest go first.
constexpr std::size_t RTCP_BACKLOG = 64;
// What an audio track may queue ahead of the network before its oldest packets are dropped.
constexpr guint64 AUDIO_QUEUE_BYTES = 256 * 1024;
// Audio packets are independent: when a viewer falls further behind than
// this, its oldest ones go.
constexpr guint64 AUDIO_QUEUE_TIME = 500 * GST_MSECOND;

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

// The caps that describe one registered codec to webrtcbin. Format
// parameters stay out: they would constrain what the payloaders accept (an
// H.264 level, say), and the offer gets the registered ones written in. The
// transport-wide sequence extension is named in what the offer is made of
// only: caps that name it turn on a session's own numbering of the packets
// (see transport_wide.hpp).
gst::Ref<GstCaps> codec_caps(const RegisteredCodec& codec, bool transport_cc, guint ssrc) {
  const auto& cap = codec.capability;
  // The RTP encoding name as GStreamer spells it: "H264", "OPUS", "AV1".
  const std::string encoding_name = zarvo_core::text::ascii_upper(mime_subtype(cap.mime_type));
  GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING,
                                      std::string(to_string(codec.kind)).c_str(), "encoding-name", G_TYPE_STRING,
                                      encoding_name.c_str(), "payload", G_TYPE_INT, int{codec.payload_type},
                                      "clock-rate", G_TYPE_INT, static_cast<int>(cap.clock_rate), "ssrc", G_TYPE_UINT,
                                      ssrc, nullptr);
  if (codec.kind == MediaKind::Audio && cap.channels > 0) {
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(cap.channels).c_str(), nullptr);
  }
  if (transport_cc) {
    gst_structure_set(s, fmt::format("extmap-{}", detail::TRANSPORT_CC_EXTENSION_ID).c_str(), G_TYPE_STRING,
                      detail::TRANSPORT_CC_URI, nullptr);
  }
  return gst::adopt(gst_caps_new_full(s, nullptr));
}

// What the appsrc of a track puts out: whole Opus packets for a sample
// track. The appsrc of a video RTP track, whose packets go direct, puts out
// nothing: its caps only name the stream, so that the transceiver offers
// every registered codec of its kind (caps fixed on one codec would narrow
// the offer to it).
gst::Ref<GstCaps> source_caps(const detail::TrackState& track, MediaKind kind, const RegisteredCodec& codec,
                              const detail::Binding& binding) {
  if (track.rtp) {
    return gst::adopt(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING,
                                          std::string(to_string(kind)).c_str(), "ssrc", G_TYPE_UINT, binding.ssrc,
                                          nullptr));
  }
  return gst::adopt(gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "channels",
                                        G_TYPE_INT, std::max(1, int{codec.capability.channels}), "rate", G_TYPE_INT,
                                        static_cast<int>(codec.capability.clock_rate), nullptr));
}

// The registered codec a track binds to: the first of its kind whose MIME
// type and format parameters equal the track's, else the first with its MIME type.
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

// The GStreamer payloader for samples of a codec; none when the stack cannot packetize them.
const char* payloader_for(MediaKind kind, std::string_view subtype) {
  if (kind == MediaKind::Audio && iequals(subtype, "opus")) return "rtpopuspay";
  return nullptr;
}

// The payloader writes no transport-wide sequence number: the connection
// numbers its packets as they leave the session.
void configure_payloader(GstElement* pay, const RegisteredCodec& codec, const detail::Binding& binding) {
  g_object_set(pay, "pt", guint{codec.payload_type}, "ssrc", binding.ssrc, "mtu", guint{rtp::RTP_PAYLOAD_MTU},
               nullptr);
}

// A track's elements before they go into a pipeline: its appsrc and, for a
// sample track, the payloader after it.
struct Branch {
  gst::Ref<GstElement> appsrc;
  gst::Ref<GstElement> pay;
  GstElement* last() const { return pay ? pay.get() : appsrc.get(); }
};

Result<Branch> make_branch(const detail::TrackState& track, MediaKind kind, const RegisteredCodec& codec,
                           const char* payloader, const detail::Binding& binding) {
  Branch branch{gst::make_element("appsrc"), payloader ? gst::make_element(payloader) : nullptr};
  if (!branch.appsrc || (payloader && !branch.pay)) {
    return std::unexpected(Error{Error::Stack{fmt::format("{} is not available", payloader ? payloader : "appsrc")}});
  }
  const auto caps = source_caps(track, kind, codec, binding);
  g_object_set(branch.appsrc.get(), "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
  if (!track.rtp) {
    g_object_set(branch.appsrc.get(), "block", FALSE, "max-bytes", AUDIO_QUEUE_BYTES, "max-time", AUDIO_QUEUE_TIME,
                 "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
  }
  if (branch.pay) configure_payloader(branch.pay.get(), codec, binding);
  return branch;
}

// What a transceiver offers: every registered codec of its kind, in registration order.
gst::Ref<GstCaps> codec_preferences(const std::vector<RegisteredCodec>& codecs, MediaKind kind,
                                    const detail::Binding& binding) {
  auto preferences = gst::adopt(gst_caps_new_empty());
  for (const auto& registered : codecs) {
    if (registered.kind != kind) continue;
    gst_caps_append(preferences.get(), codec_caps(registered, binding.transport_cc, binding.ssrc).release());
  }
  return preferences;
}

// A new sink pad of the webrtcbin, named for the track's stream, and its
// transceiver, send-only and offering `preferences`.
struct Sink {
  gst::Ref<GstPad> pad;
  gst::Ref<GstWebRTCRTPTransceiver> transceiver;
};

Sink request_sink(GstElement* webrtc, const std::string& stream_id, GstCaps* preferences, bool nack) {
  Sink sink{gst::adopt(gst_element_request_pad_simple(webrtc, "sink_%u")), nullptr};
  g_object_set(sink.pad.get(), "msid", stream_id.c_str(), nullptr);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink.pad.get(), "transceiver", &transceiver, nullptr);
  sink.transceiver = gst::adopt(transceiver);
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               preferences, nullptr);
  if (nack) g_object_set(transceiver, "do-nack", TRUE, nullptr);
  return sink;
}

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

// ---- bindings and the branch ---------------------------------------------------

void detail::Binding::stamp(GstBuffer* buffer, std::chrono::nanoseconds duration) {
  const auto d = static_cast<GstClockTime>(std::max<std::int64_t>(duration.count(), 0));
  std::lock_guard lock(time_mutex);
  if (!GST_CLOCK_TIME_IS_VALID(next_pts)) {
    const GstClockTime now = gst_element_get_current_running_time(appsrc.get());
    next_pts = GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
  }
  GST_BUFFER_PTS(buffer) = next_pts;
  GST_BUFFER_DURATION(buffer) = d;
  next_pts += d;
}

Result<void> detail::Binding::push(gst::Ref<GstBuffer> buffer) {
  if (closed.load()) return std::unexpected(Error{Error::Closed{}});
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer.release());
  if (flow != GST_FLOW_OK) {
    return std::unexpected(Error{Error::Stack{fmt::format("track write failed: {}", gst_flow_get_name(flow))}});
  }
  return {};
}

Result<std::shared_ptr<RtpSender>> detail::attach(const std::shared_ptr<Connection>& c, TrackState& track) {
  const std::string& mime = track.capability.mime_type;
  const auto kind = kind_of(mime);
  if (!kind) return std::unexpected(Error{Error::Invalid{fmt::format("codec {} is not audio or video", mime)}});
  const RegisteredCodec* codec = binding_codec(c->config.media_engine.codecs(), track.capability, *kind);
  if (!codec) return std::unexpected(Error{Error::Invalid{fmt::format("codec {} is not registered", mime)}});
  // An RTP track's packets go the direct way, which only video takes.
  if (track.rtp && *kind != MediaKind::Video) {
    return std::unexpected(Error{Error::Invalid{fmt::format("codec {} cannot go on an rtp track", mime)}});
  }
  const char* payloader = nullptr;
  if (!track.rtp) {
    payloader = payloader_for(*kind, mime_subtype(codec->capability.mime_type));
    if (!payloader) {
      return std::unexpected(
          Error{Error::Invalid{fmt::format("samples of {} cannot be packetized", codec->capability.mime_type)}});
    }
  }

  std::lock_guard track_lock(track.mutex);
  if (track.binding) return std::unexpected(Error{Error::Invalid{fmt::format("track {} is already added", track.id)}});
  std::lock_guard lock(c->mutex);
  if (c->closed) return std::unexpected(Error{Error::Closed{}});

  auto binding = std::make_shared<Binding>();
  binding->payload_type = codec->payload_type;
  std::uniform_int_distribution<std::uint32_t> any_ssrc(1, 0xFFFFFFFFu);
  binding->ssrc = any_ssrc(c->random);
  binding->first_sequence = std::uniform_int_distribution<std::uint16_t>(0, 0xFFFF)(c->random);
  binding->transport_cc = c->config.transport_cc;

  auto branch = make_branch(track, *kind, *codec, payloader, *binding);
  if (!branch) return std::unexpected(branch.error());
  const auto preferences = codec_preferences(c->config.media_engine.codecs(), *kind, *binding);
  // webrtcbin's sink pads take only what their transceiver's preferences
  // allow, and a transceiver, once made, stays in every offer: a branch that
  // cannot link is refused before it gets one.
  const auto out = gst::adopt(gst_element_get_static_pad(branch->last(), "src"));
  const auto produced = gst::adopt(gst_pad_query_caps(out.get(), nullptr));
  if (!gst_caps_can_intersect(produced.get(), preferences.get())) {
    return std::unexpected(Error{Error::Invalid{
        fmt::format("track {} does not link: {}", track.id, gst_pad_link_get_name(GST_PAD_LINK_NOFORMAT))}});
  }

  GstBin* bin = GST_BIN(c->pipeline.get());
  GstElement* appsrc = branch->appsrc.get();
  GstElement* pay = branch->pay.get();
  gst_bin_add(bin, appsrc);
  if (pay) {
    gst_bin_add(bin, pay);
    gst_element_link(appsrc, pay);
  }
  auto sink = request_sink(c->webrtc.get(), track.stream_id, preferences.get(),
                           *kind == MediaKind::Video && c->config.retransmit_on_nack);
  const GstPadLinkReturn linked = gst_pad_link(out.get(), sink.pad.get());
  if (linked != GST_PAD_LINK_OK) {
    // Take the branch out again; the transceiver stays (webrtcbin cannot drop
    // one) but sends nothing.
    gst_bin_remove(bin, appsrc);
    if (pay) gst_bin_remove(bin, pay);
    gst_element_release_request_pad(c->webrtc.get(), sink.pad.get());
    g_object_set(sink.transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
    c->sections.push_back({std::move(sink.transceiver), std::nullopt});
    return std::unexpected(
        Error{Error::Invalid{fmt::format("track {} does not link: {}", track.id, gst_pad_link_get_name(linked))}});
  }
  if (pay) gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(appsrc);
  gst_bin_recalculate_latency(bin);

  binding->appsrc = std::move(branch->appsrc);
  if (track.rtp) {
    binding->direct = std::make_unique<DirectSender>(
        gst::share(c->webrtc.get()),
        DirectSender::Stream{binding->payload_type, binding->ssrc,
                             binding->transport_cc ? TRANSPORT_CC_EXTENSION_ID : std::uint8_t{0},
                             binding->first_sequence, c->transport_sequence},
        c->config.name);
  }
  auto sender = std::make_shared<SenderState>();
  sender->ssrc = binding->ssrc;
  sender->kind = *kind;
  c->senders.push_back(sender);
  c->bindings.push_back(binding);
  c->sections.push_back({std::move(sink.transceiver), sdp::SectionTrack{track.stream_id, track.id}});
  track.binding = std::move(binding);
  return std::make_shared<RtpSender>(RtpSender::Key{}, std::move(sender));
}

// ---- tracks ------------------------------------------------------------------

SampleTrack::SampleTrack(const Key&, std::shared_ptr<detail::TrackState> state) : state_(std::move(state)) {}

std::shared_ptr<SampleTrack> SampleTrack::create(CodecCapability capability, std::string id, std::string stream_id) {
  return std::make_shared<SampleTrack>(
      Key{}, track_state(false, std::move(capability), std::move(id), std::move(stream_id)));
}

const CodecCapability& SampleTrack::capability() const { return state_->capability; }
const std::string& SampleTrack::id() const { return state_->id; }
const std::string& SampleTrack::stream_id() const { return state_->stream_id; }

Result<void> SampleTrack::write_sample(const Sample& sample) {
  auto binding = state_->current();
  if (!binding) return {};
  if (sample.data.empty()) return std::unexpected(Error{Error::Malformed{"empty sample"}});
  gst::Ref<GstBuffer> buffer;
  if (sample.keep_alive) {
    auto* hold = new std::shared_ptr<const void>(sample.keep_alive);
    buffer = gst::adopt(gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(sample.data.data()), sample.data.size(), 0,
        sample.data.size(), hold, [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); }));
  } else {
    buffer = gst::adopt(gst_buffer_new_memdup(sample.data.data(), sample.data.size()));
  }
  binding->stamp(buffer.get(), sample.duration);
  return binding->push(std::move(buffer));
}

RtpTrack::RtpTrack(const Key&, std::shared_ptr<detail::TrackState> state) : state_(std::move(state)) {}

std::shared_ptr<RtpTrack> RtpTrack::create(CodecCapability capability, std::string id, std::string stream_id) {
  return std::make_shared<RtpTrack>(Key{},
                                    track_state(true, std::move(capability), std::move(id), std::move(stream_id)));
}

const CodecCapability& RtpTrack::capability() const { return state_->capability; }
const std::string& RtpTrack::id() const { return state_->id; }
const std::string& RtpTrack::stream_id() const { return state_->stream_id; }

Result<void> RtpTrack::write_frame(const rtp::Payloads& payloads, std::uint32_t timestamp, bool keyframe) {
  auto binding = state_->current();
  if (!binding || payloads.empty()) return {};
  if (binding->closed.load()) return std::unexpected(Error{Error::Closed{}});
  return binding->direct->send_frame(payloads, timestamp, keyframe);
}

SendStats RtpTrack::send_stats() const {
  auto binding = state_->current();
  if (!binding) return {};
  return binding->direct->stats();
}

// ---- senders -----------------------------------------------------------------

void detail::SenderState::read(Completion<Packets> done) {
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

void detail::SenderState::take(const Packets& packets) {
  Packets mine;
  bool about = false;
  for (const auto& packet : packets) {
    if (std::holds_alternative<rtcp::OtherPacket>(packet)) {
      mine.push_back(packet);
      continue;
    }
    const auto sources = rtcp::media_sources(packet);
    if (std::find(sources.begin(), sources.end(), ssrc) == sources.end()) continue;
    about = true;
    rtcp::Packet copy = packet;
    auto keep_own = [this](std::vector<rtcp::ReceptionReport>& reports) {
      std::erase_if(reports, [this](const rtcp::ReceptionReport& r) { return r.ssrc != ssrc; });
    };
    if (auto* rr = std::get_if<rtcp::ReceiverReport>(&copy)) keep_own(rr->reports);
    if (auto* sr = std::get_if<rtcp::SenderReport>(&copy)) keep_own(sr->reports);
    mine.push_back(std::move(copy));
  }
  if (!about) return;

  std::unique_lock lock(mutex);
  if (ended) return;
  if (!readers.empty()) {
    auto done = std::move(readers.front());
    readers.pop_front();
    lock.unlock();
    done(std::move(mine));
    return;
  }
  backlog.push_back(std::move(mine));
  if (backlog.size() > RTCP_BACKLOG) backlog.pop_front();
}

void detail::SenderState::end(const Error& reason) {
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

RtpSender::RtpSender(const Key&, std::shared_ptr<detail::SenderState> state) : state_(std::move(state)) {}

void RtpSender::read_rtcp(Completion<std::vector<rtcp::Packet>> done) { state_->read(std::move(done)); }
void RtpSender::stop() { state_->end(Error{Error::SenderStopped{}}); }
std::uint32_t RtpSender::ssrc() const { return state_->ssrc; }
MediaKind RtpSender::kind() const { return state_->kind; }

}  // namespace zarvo_rtc::webrtc
