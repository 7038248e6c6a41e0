#define GST_USE_UNSTABLE_API
#include "gst_receiver.hpp"

#include <dirent.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace zarvo_rtc::webrtc::testing {

struct GstReceiver::State {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  Options options;
  std::atomic<int> video{0};
  std::atomic<int> audio{0};
  std::atomic<int> other{0};
  std::atomic<int> dropped{0};
  std::atomic<unsigned> seen{0};
  std::atomic<int> wire_packets{0};
  std::atomic<std::int64_t> wire_bytes{0};
  // The video stream the storm asks about: its SSRC and highest sequence number seen.
  std::atomic<std::uint32_t> storm_ssrc{0};
  std::atomic<int> storm_highest{-1};
  std::atomic<int> storm_nacks{0};
  // From the latest offer: the video stream's own SSRC (0: none), and the
  // streams whose sections ask for NACKs.
  std::atomic<std::uint32_t> video_ssrc{0};
  std::mutex offer_mutex;
  std::vector<std::uint32_t> nack_ssrcs;
  std::mutex mutex;
  std::function<void(unsigned, std::string)> candidate_handler;
  std::function<void(const DecodedPicture&)> picture_handler;
  // When each recent access unit left the depayloader, by its timestamp.
  std::mutex arrivals_mutex;
  std::deque<std::pair<GstClockTime, std::chrono::steady_clock::time_point>> arrivals;
  std::mutex sequences_mutex;
  std::vector<GstReceiver::TransportSequenced> sequences;
};

namespace {

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* counter = static_cast<std::atomic<int>*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    *counter += static_cast<int>(gst_buffer_list_length(gst_pad_probe_info_get_buffer_list(info)));
  } else {
    ++*counter;
  }
  return GST_PAD_PROBE_OK;
}

// Whether a datagram off the wire is (S)RTP media: RTP version, and a second
// byte that is no RTCP packet type (200-204 and the feedback types lie in 192-223).
bool is_media(GstBuffer* buffer) {
  std::uint8_t head[2] = {};
  if (gst_buffer_extract(buffer, 0, head, 2) != 2) return false;
  const int type = head[1] & 0x7F;
  return (head[0] & 0xC0) == 0x80 && !(type >= 64 && type <= 95);
}

// The SSRC of an RTP packet (in the clear in SRTP too), if it has a header.
std::optional<std::uint32_t> ssrc_of(GstBuffer* buffer) {
  std::uint8_t head[12] = {};
  if (gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head) return std::nullopt;
  return std::uint32_t{head[8]} << 24 | std::uint32_t{head[9]} << 16 | std::uint32_t{head[10]} << 8 | head[11];
}

GstPadProbeReturn drop_some(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* s = static_cast<GstReceiver::State*>(data);
  auto drop = [s](GstBuffer* buffer) {
    if (!is_media(buffer)) return false;
    if (s->options.drop_video_only && ssrc_of(buffer) != s->video_ssrc.load()) return false;
    if (++s->seen % static_cast<unsigned>(s->options.drop_every) != 0) return false;
    ++s->dropped;
    return true;
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(gst_pad_probe_info_get_buffer_list(info));
    for (guint i = gst_buffer_list_length(list); i-- > 0;) {
      if (drop(gst_buffer_list_get(list, i))) gst_buffer_list_remove(list, i, 1);
    }
    GST_PAD_PROBE_INFO_DATA(info) = list;
    return GST_PAD_PROBE_OK;
  }
  return drop(gst_pad_probe_info_get_buffer(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Counts media off the wire, and notes the video stream the storm asks about
// (the headers of SRTP are in the clear).
GstPadProbeReturn count_wire(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* s = static_cast<GstReceiver::State*>(data);
  auto count = [s](GstBuffer* buffer) {
    if (!is_media(buffer)) return;
    ++s->wire_packets;
    s->wire_bytes += static_cast<std::int64_t>(gst_buffer_get_size(buffer));
    std::uint8_t head[12] = {};
    if (gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head) return;
    // The storm asks about the first stream seen (tests that storm send
    // video only), up to the highest number seen last.
    const std::uint32_t ssrc = std::uint32_t{head[8]} << 24 | std::uint32_t{head[9]} << 16 |
                               std::uint32_t{head[10]} << 8 | head[11];
    if (s->storm_ssrc.load() == 0) s->storm_ssrc = ssrc;
    if (s->storm_ssrc.load() == ssrc) s->storm_highest = head[2] << 8 | head[3];
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_pad_probe_info_get_buffer_list(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) count(gst_buffer_list_get(list, i));
  } else {
    count(gst_pad_probe_info_get_buffer(info));
  }
  return GST_PAD_PROBE_OK;
}

void record_sequence(GstReceiver::State* s, GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  gpointer data = nullptr;
  guint size = 0;
  if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, 1, 0, &data, &size) && size == 2) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::lock_guard lock(s->sequences_mutex);
    s->sequences.push_back({gst_rtp_buffer_get_ssrc(&rtp), static_cast<std::uint16_t>(p[0] << 8 | p[1])});
  }
  gst_rtp_buffer_unmap(&rtp);
}

GstPadProbeReturn record_sequences(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* s = static_cast<GstReceiver::State*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_pad_probe_info_get_buffer_list(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) record_sequence(s, gst_buffer_list_get(list, i));
  } else {
    record_sequence(s, gst_pad_probe_info_get_buffer(info));
  }
  return GST_PAD_PROBE_OK;
}

// Adds to each outgoing compound RTCP packet a NACK for the last 512 video
// packets seen: 31 pairs, each a packet and the 16 after it.
gboolean add_storm_nack(GObject* session, GstBuffer* buffer, gboolean, gpointer data) {
  auto* s = static_cast<GstReceiver::State*>(data);
  const int highest = s->storm_highest.load();
  if (highest < 0) return FALSE;
  constexpr guint PAIRS = 31;
  guint own_ssrc = 0;
  g_object_get(session, "internal-ssrc", &own_ssrc, nullptr);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp)) return FALSE;
  GstRTCPPacket packet;
  bool added = false;
  if (gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RTPFB, &packet)) {
    gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_RTPFB_TYPE_NACK);
    gst_rtcp_packet_fb_set_sender_ssrc(&packet, own_ssrc);
    gst_rtcp_packet_fb_set_media_ssrc(&packet, s->storm_ssrc.load());
    if (gst_rtcp_packet_fb_set_fci_length(&packet, PAIRS)) {
      guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
      const auto first = static_cast<std::uint16_t>(highest - 17 * PAIRS + 1);
      for (guint k = 0; k < PAIRS; ++k) {
        const auto id = static_cast<std::uint16_t>(first + 17 * k);
        fci[4 * k] = static_cast<guint8>(id >> 8);
        fci[4 * k + 1] = static_cast<guint8>(id);
        fci[4 * k + 2] = 0xFF;
        fci[4 * k + 3] = 0xFF;
      }
      added = true;
    } else {
      gst_rtcp_packet_remove(&packet);
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
  if (added) ++s->storm_nacks;
  return added;
}

void watch_session_pad(GstElement*, GstPad* pad, gpointer data) {
  if (!std::string_view(GST_PAD_NAME(pad)).starts_with("recv_rtp_sink_")) return;
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    record_sequences, data, nullptr);
}

// The source of the bundled transport's RTP component: where datagrams come
// off the wire, still encrypted.
GstElement* wire_source(GstElement* webrtc) {
  GstElement* found = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    guint component = 0;
    if (factory && g_str_equal(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "nicesrc")) {
      g_object_get(element, "component", &component, nullptr);
      if (component == 1) found = GST_ELEMENT(gst_object_ref(element));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Access units whose arrival is remembered: far more than a decoder holds back.
constexpr std::size_t ARRIVALS_KEPT = 64;

GstPadProbeReturn note_arrival(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* s = static_cast<GstReceiver::State*>(data);
  if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
  const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
  std::lock_guard lock(s->arrivals_mutex);
  s->arrivals.emplace_back(pts, std::chrono::steady_clock::now());
  if (s->arrivals.size() > ARRIVALS_KEPT) s->arrivals.pop_front();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn tap_picture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* s = static_cast<GstReceiver::State*>(data);
  if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
  DecodedPicture picture;
  picture.decoded = std::chrono::steady_clock::now();
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  {
    std::lock_guard lock(s->arrivals_mutex);
    picture.received = picture.decoded;
    for (const auto& [pts, at] : s->arrivals) {
      if (pts == GST_BUFFER_PTS(buffer)) picture.received = at;
    }
  }
  GstCaps* caps = gst_pad_get_current_caps(pad);
  GstVideoInfo video;
  const bool known = caps != nullptr && gst_video_info_from_caps(&video, caps);
  if (caps) gst_caps_unref(caps);
  GstVideoFrame frame;
  if (!known || !gst_video_frame_map(&frame, &video, buffer, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  picture.luma = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  picture.stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  picture.width = GST_VIDEO_FRAME_WIDTH(&frame);
  picture.height = GST_VIDEO_FRAME_HEIGHT(&frame);
  s->picture_handler(picture);
  gst_video_frame_unmap(&frame);
  return GST_PAD_PROBE_OK;
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* s = static_cast<GstReceiver::State*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  const std::string name = gst_structure_get_string(st, "encoding-name") ? gst_structure_get_string(st, "encoding-name") : "";
  gst_caps_unref(caps);
  const char* chain = "fakesink name=sink sync=false";
  std::atomic<int>* counter = &s->other;
  if (!s->options.decode) {
    // counted as other media
  } else if (name == "H264") {
    chain = s->picture_handler
                ? "rtph264depay name=depay ! avdec_h264 thread-type=slice ! fakesink name=sink sync=false"
                : "rtph264depay ! avdec_h264 ! fakesink name=sink sync=false";
    counter = &s->video;
  } else if (name == "H265") {
    chain = s->picture_handler
                ? "rtph265depay name=depay ! avdec_h265 thread-type=slice ! fakesink name=sink sync=false"
                : "rtph265depay ! avdec_h265 ! fakesink name=sink sync=false";
    counter = &s->video;
  } else if (name == "OPUS") {
    chain = "rtpopusdepay ! opusdec ! fakesink name=sink sync=false";
    counter = &s->audio;
  }
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(chain, TRUE, &error);
  if (!bin) {
    g_printerr("receiver chain: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    return;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sink_pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), count_buffer,
                    counter, nullptr);
  if (GstElement* depay = gst_bin_get_by_name(GST_BIN(bin), "depay")) {
    GstPad* out = gst_element_get_static_pad(depay, "src");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, note_arrival, s, nullptr);
    gst_object_unref(out);
    gst_object_unref(depay);
    gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, tap_picture, s, nullptr);
  }
  gst_object_unref(sink_pad);
  gst_object_unref(sink);
  gst_bin_add(GST_BIN(s->pipeline), bin);
  gst_element_sync_state_with_parent(bin);
  GstPad* in = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

void handle_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* s = static_cast<GstReceiver::State*>(data);
  std::function<void(unsigned, std::string)> handler;
  {
    std::lock_guard lock(s->mutex);
    handler = s->candidate_handler;
  }
  if (handler) handler(mline, candidate);
}

// The promise's reply (possibly null) once it succeeded; nothing when it failed.
std::optional<const GstStructure*> wait_reply(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return std::nullopt;
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    g_printerr("receiver: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    return std::nullopt;
  }
  return reply;
}

// What the receiver needs to know of an offer's streams.
struct OfferedStreams {
  // The first video section's own stream (the first of its FID group, which
  // pairs it with its retransmission stream; else its first SSRC); 0: none.
  std::uint32_t video_ssrc = 0;
  // The SSRCs of the sections that ask for NACKs ("a=rtcp-fb:<pt> nack").
  std::vector<std::uint32_t> nack_ssrcs;
};

OfferedStreams offered_streams(const GstSDPMessage* offer) {
  OfferedStreams out;
  for (guint m = 0; m < gst_sdp_message_medias_len(offer); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, m);
    std::vector<std::uint32_t> ssrcs;
    std::optional<std::uint32_t> paired;
    bool nack = false;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      const std::string_view key = attribute->key ? attribute->key : "";
      const std::string_view value = attribute->value ? attribute->value : "";
      if (key == "rtcp-fb" && value.ends_with(" nack")) nack = true;
      if (key == "ssrc") ssrcs.push_back(static_cast<std::uint32_t>(std::strtoul(value.data(), nullptr, 10)));
      if (key == "ssrc-group" && value.starts_with("FID ")) {
        paired = static_cast<std::uint32_t>(std::strtoul(value.data() + 4, nullptr, 10));
      }
    }
    if (nack) out.nack_ssrcs.insert(out.nack_ssrcs.end(), ssrcs.begin(), ssrcs.end());
    if (out.video_ssrc == 0 && std::string_view(gst_sdp_media_get_media(media)) == "video" && !ssrcs.empty()) {
      out.video_ssrc = paired.value_or(ssrcs.front());
    }
  }
  return out;
}

int count_entries(const char* dir, bool sockets_only) {
  int n = 0;
  DIR* d = opendir(dir);
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (!sockets_only) {
      ++n;
      continue;
    }
    char target[256] = {};
    const std::string path = std::string(dir) + "/" + e->d_name;
    const ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:")) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

GstReceiver::GstReceiver(Options options) : state_(std::make_shared<State>()) {
  gst_init(nullptr, nullptr);
  state_->options = options;
  state_->pipeline = gst_pipeline_new("receiver");
  state_->webrtc = gst_element_factory_make("webrtcbin", "receiver-webrtc");
  g_object_set(state_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  GstWebRTCICE* ice = nullptr;
  g_object_get(state_->webrtc, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_set(agent, "upnp", FALSE, nullptr);
  g_object_unref(agent);
  gst_object_unref(ice);
  gst_bin_add(GST_BIN(state_->pipeline), state_->webrtc);
  g_signal_connect(state_->webrtc, "pad-added", G_CALLBACK(on_pad_added), state_.get());
  if (state_->options.record_transport_sequence) {
    // The sessions' pads come with the first remote description.
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(state_->webrtc), "rtpbin")) {
      g_signal_connect(rtpbin, "pad-added", G_CALLBACK(watch_session_pad), state_.get());
      gst_object_unref(rtpbin);
    }
  }
  g_signal_connect(state_->webrtc, "on-ice-candidate", G_CALLBACK(handle_candidate), state_.get());
  gst_element_set_state(state_->pipeline, GST_STATE_PLAYING);
}

GstReceiver::~GstReceiver() {
  gst_element_set_state(state_->pipeline, GST_STATE_NULL);
  gst_object_unref(state_->pipeline);
}

std::string GstReceiver::answer(const std::string& offer_sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(offer_sdp.c_str(), &message);
  {
    auto streams = offered_streams(message);
    state_->video_ssrc = streams.video_ssrc;
    std::lock_guard lock(state_->offer_mutex);
    state_->nack_ssrcs = std::move(streams.nack_ssrcs);
  }
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  GstPromise* promise = gst_promise_new();
  if (state_->options.send_nacks || state_->options.nack_storm_every.count() > 0) {
    // Takes the retransmission stream the offer pairs with the video (RTX):
    // set as each video transceiver is made, before its session is wired.
    g_signal_connect(state_->webrtc, "on-new-transceiver",
                     G_CALLBACK(+[](GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer) {
                       GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
                       g_object_get(transceiver, "kind", &kind, nullptr);
                       if (kind == GST_WEBRTC_KIND_VIDEO) g_object_set(transceiver, "do-nack", TRUE, nullptr);
                     }),
                     nullptr);
  }
  g_signal_emit_by_name(state_->webrtc, "set-remote-description", offer, promise);
  const bool offered = wait_reply(promise).has_value();
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(offer);
  if (!offered) return "";
  if (state_->options.send_nacks) {
    // Only on the streams whose offer asks for NACKs (the video), as browsers
    // do. Turned on for the sound as well, it asked for every sound packet
    // lost, which nobody sends again, and kept asking until each was too
    // late: with sound on, feedback was waiting nearly all the time, and the
    // reports about the video came seconds apart (see the RTCP bandwidth
    // below).
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(state_->webrtc), "rtpbin")) {
      g_signal_connect(rtpbin, "new-jitterbuffer",
                       G_CALLBACK(+[](GstElement*, GstElement* jitterbuffer, guint, guint ssrc, gpointer data) {
                         auto* s = static_cast<GstReceiver::State*>(data);
                         std::lock_guard lock(s->offer_mutex);
                         const bool asked = std::ranges::find(s->nack_ssrcs, ssrc) != s->nack_ssrcs.end();
                         g_object_set(jitterbuffer, "do-retransmission", gboolean{asked}, nullptr);
                       }),
                       state_.get());
      gst_object_unref(rtpbin);
    }
  }

  promise = gst_promise_new();
  g_signal_emit_by_name(state_->webrtc, "create-answer", nullptr, promise);
  const auto reply = wait_reply(promise);
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply && *reply) gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(promise);
  if (!answer) return "";

  promise = gst_promise_new();
  g_signal_emit_by_name(state_->webrtc, "set-local-description", answer, promise);
  wait_reply(promise);
  gst_promise_unref(promise);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(answer);

  // Frequent receiver reports, and the loss probe in front of the session.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(state_->webrtc), "rtpbin")) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    if (session) {
      // An RTCP bandwidth that never holds RTCP back, so that feedback
      // (NACK, PLI) leaves as soon as it is asked for and the reports keep
      // the pace of rtcp-min-interval. The session sends a packet as feedback
      // only (no report blocks) whenever feedback waits, and spaces feedback
      // packets by its RTCP interval; at its own bandwidth that interval came
      // to tens of milliseconds, so on a link losing a packet every frame
      // feedback always waited and the reports about the streams came
      // seconds apart.
      g_object_set(session, "rtcp-fraction", 100e6, nullptr);
      const auto storm = state_->options.nack_storm_every;
      if (storm.count() > 0) {
        g_object_set(session, "rtcp-min-interval", guint64(storm.count()) * GST_MSECOND, nullptr);
        g_signal_connect(session, "on-sending-rtcp", G_CALLBACK(add_storm_nack), state_.get());
      } else {
        g_object_set(session, "rtcp-min-interval", guint64{200 * GST_MSECOND}, nullptr);
        // A viewer that asks for what it lost sends its NACKs in reduced-size
        // packets, as browsers do when the offer allows it (a=rtcp-rsize):
        // sent as a full compound packet, feedback carries an empty receiver
        // report.
        if (state_->options.send_nacks) g_object_set(session, "rtcp-reduced-size", TRUE, nullptr);
      }
      g_object_unref(session);
    }
    gst_object_unref(rtpbin);
  }
  if (state_->options.drop_every > 0) {
    GstElement* source = wire_source(state_->webrtc);
    GstPad* pad = source ? gst_element_get_static_pad(source, "src") : nullptr;
    if (pad) {
      gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), drop_some,
                        state_.get(), nullptr);
      gst_object_unref(pad);
    } else {
      g_printerr("receiver: no transport source to drop packets on\n");
    }
    if (source) gst_object_unref(source);
  }
  // Counted after the loss above, as it comes through the network.
  if (GstElement* source = wire_source(state_->webrtc)) {
    if (GstPad* pad = gst_element_get_static_pad(source, "src")) {
      gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), count_wire,
                        state_.get(), nullptr);
      gst_object_unref(pad);
    }
    gst_object_unref(source);
  }
  return out;
}

std::string GstReceiver::answer_with_candidates(const std::string& offer_sdp) {
  if (answer(offer_sdp).empty()) return "";
  const bool gathered = eventually([&] {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(state_->webrtc, "ice-gathering-state", &state, nullptr);
    return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
  });
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(state_->webrtc, "local-description", &local, nullptr);
  if (!gathered || !local) return "";
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  return out;
}

void GstReceiver::add_candidate(unsigned mline, const std::string& candidate) {
  g_signal_emit_by_name(state_->webrtc, "add-ice-candidate", mline, candidate.c_str());
}

void GstReceiver::on_candidate(std::function<void(unsigned, std::string)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->candidate_handler = std::move(handler);
}

void GstReceiver::on_picture(std::function<void(const DecodedPicture&)> handler) {
  state_->picture_handler = std::move(handler);
}

void GstReceiver::set_latency(std::chrono::milliseconds latency) {
  g_object_set(state_->webrtc, "latency", static_cast<guint>(latency.count()), nullptr);
}

int GstReceiver::decoded_video_frames() const { return state_->video; }
int GstReceiver::decoded_audio_buffers() const { return state_->audio; }
int GstReceiver::other_rtp_buffers() const { return state_->other; }
int GstReceiver::dropped_rtp_packets() const { return state_->dropped; }
int GstReceiver::wire_rtp_packets() const { return state_->wire_packets; }
std::int64_t GstReceiver::wire_rtp_bytes() const { return state_->wire_bytes; }
int GstReceiver::storm_nacks() const { return state_->storm_nacks; }

std::vector<GstReceiver::TransportSequenced> GstReceiver::transport_sequences() const {
  std::lock_guard lock(state_->sequences_mutex);
  return state_->sequences;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int thread_count() {
  gst_task_cleanup_all();
  return count_entries("/proc/self/task", false);
}

int socket_count() { return count_entries("/proc/self/fd", true); }

}  // namespace zarvo_rtc::webrtc::testing
