/*
 * Numbers each RTP packet an rtpbin sends with the transport-wide sequence extension, hides that
 * extension from the session's caps, and removes transport-wide feedback from the RTCP it
 * receives. number_outgoing_packets hooks the rtpbin's current pads and, through pad-added, later
 * ones, and watch_pad picks a probe by each pad's name prefix. Caps events entering send_rtp_sink
 * pads lose their transport-cc extmap fields, so the session does not number packets itself.
 * Packets leaving send_rtp_src pads take the next number from the shared TransportSequence, and
 * RTCP entering recv_rtcp_sink pads loses its TWCC packets.
 */
#include "transport_wide.hpp"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_rtc::webrtc::detail {
namespace {

// What a probe or a pad-added handler of one rtpbin holds.
struct Numbering {
  std::shared_ptr<TransportSequence> sequence;
  std::uint8_t id = 0;
};

// Takes a defaulted GClosure so it fits the signal's closure notify, while free_numbering_probe
// adapts it to a probe's GDestroyNotify.
void free_numbering(gpointer p, GClosure* = nullptr) { delete static_cast<Numbering*>(p); }
void free_numbering_probe(gpointer p) { free_numbering(p); }

// Writes the made-writable list or buffer back into the probe info, since making it writable may
// return a copy. Each buffer in a list takes the next number in list order, and a failed stamp
// still lets the packet go out.
GstPadProbeReturn number_packets(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
  const auto& numbering = *static_cast<Numbering*>(user_data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    const guint n = gst_buffer_list_length(list);
    for (guint i = 0; i < n; ++i) {
      (void)stamp_transport_sequence(gst_buffer_list_get_writable(list, i), numbering.id,
                                     numbering.sequence->next());
    }
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    (void)stamp_transport_sequence(buffer, numbering.id, numbering.sequence->next());
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn strip_feedback(GstPad*, GstPadProbeInfo* info, gpointer) {
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    // Walks backwards so that removing index i does not shift the entries still to visit.
    for (guint i = gst_buffer_list_length(list); i-- > 0;) {
      if (!strip_transport_feedback(gst_buffer_list_get_writable(list, i))) gst_buffer_list_remove(list, i, 1);
    }
    // Drops a list whose buffers all held only TWCC feedback.
    return gst_buffer_list_length(list) == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    if (!strip_transport_feedback(buffer)) return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

// Swaps a caps event for one whose caps lack the transport-cc extmap and unrefs the old one,
// because the probe data now points at the new event. Caps without the extmap pass unchanged.
GstPadProbeReturn hide_from_session(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  auto plain = gst::adopt(gst_caps_copy(caps));
  if (!hide_transport_cc(plain.get())) return GST_PAD_PROBE_OK;
  GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(plain.get());
  gst_event_unref(event);
  return GST_PAD_PROBE_OK;
}

constexpr auto DATA_PROBE = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);

void watch_pad(GstPad* pad, const Numbering& numbering) {
  const gchar* raw = GST_PAD_NAME(pad);
  const std::string_view name = raw ? raw : "";
  if (name.starts_with("send_rtp_sink_")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, hide_from_session, nullptr, nullptr);
  } else if (name.starts_with("send_rtp_src_")) {
    // Each numbering probe owns a heap copy of the numbering, which free_numbering_probe deletes
    // when the probe is removed.
    gst_pad_add_probe(pad, DATA_PROBE, number_packets, new Numbering(numbering), free_numbering_probe);
  } else if (name.starts_with("recv_rtcp_sink_")) {
    gst_pad_add_probe(pad, DATA_PROBE, strip_feedback, nullptr, nullptr);
  }
}

void pad_added(GstElement*, GstPad* pad, gpointer user_data) {
  watch_pad(pad, *static_cast<Numbering*>(user_data));
}

}  // namespace

// Writes the number big-endian into one-byte extension `id`, so 0x1234 becomes bytes 0x12 0x34. An
// existing element is overwritten only when it is two bytes long, and a buffer that is not RTP
// gives false.
bool stamp_transport_sequence(GstBuffer* buffer, std::uint8_t id, std::uint16_t sequence) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) return false;
  const guint8 value[2] = {static_cast<guint8>(sequence >> 8), static_cast<guint8>(sequence)};
  gpointer data = nullptr;
  guint size = 0;
  bool stamped = false;
  if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &data, &size)) {
    // A placeholder written before the packet reached the session.
    if (size == sizeof value) {
      std::copy(value, value + sizeof value, static_cast<guint8*>(data));
      stamped = true;
    }
  } else {
    stamped = gst_rtp_buffer_add_extension_onebyte_header(&rtp, id, value, sizeof value);
  }
  gst_rtp_buffer_unmap(&rtp);
  return stamped;
}

bool hide_transport_cc(GstCaps* caps) {
  bool hidden = false;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* s = gst_caps_get_structure(caps, i);
    // Collects the matching names first and removes them after the field loop, since removing
    // while indexing would shift later fields.
    std::vector<std::string> names;
    for (gint f = 0; f < gst_structure_n_fields(s); ++f) {
      const std::string_view name = gst_structure_nth_field_name(s, static_cast<guint>(f));
      const char* value = gst_structure_get_string(s, std::string(name).c_str());
      if (name.starts_with("extmap-") && value && std::string_view(value) == TRANSPORT_CC_URI) {
        names.emplace_back(name);
      }
    }
    for (const auto& name : names) gst_structure_remove_field(s, name.c_str());
    hidden = hidden || !names.empty();
  }
  return hidden;
}

// Returns whether the buffer still has content to forward. That is true when it is not RTCP or
// keeps any non-TWCC packet, and false when every packet was TWCC feedback and was removed.
bool strip_transport_feedback(GstBuffer* buffer) {
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp)) return true;
  GstRTCPPacket packet;
  const bool parses = gst_rtcp_buffer_get_first_packet(&rtcp, &packet);
  bool left = !parses;  // not RTCP: not ours to judge
  for (bool more = parses; more;) {
    if (gst_rtcp_packet_get_type(&packet) == GST_RTCP_TYPE_RTPFB &&
        gst_rtcp_packet_fb_get_type(&packet) == GST_RTCP_RTPFB_TYPE_TWCC) {
      // After removal the packet already points at the following one, so no move is needed.
      more = gst_rtcp_packet_remove(&packet);
    } else {
      left = true;
      more = gst_rtcp_packet_move_to_next(&packet);
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return left;
}

// The pad-added handler owns its own heap copy, freed when the handler is disconnected. The loop
// then hooks existing pads, resyncing if the pad list changes mid-iteration.
void number_outgoing_packets(GstElement* rtpbin, std::shared_ptr<TransportSequence> sequence, std::uint8_t id) {
  const Numbering numbering{std::move(sequence), id};
  g_signal_connect_data(rtpbin, "pad-added", G_CALLBACK(pad_added), new Numbering(numbering), free_numbering,
                        GConnectFlags{});
  GstIterator* it = gst_element_iterate_pads(rtpbin);
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        watch_pad(GST_PAD(g_value_get_object(&item)), numbering);
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
      default: done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace zarvo_rtc::webrtc::detail
