#pragma once
// One transport-wide sequence per connection. Every RTP packet that leaves a
// connection (video the direct way, audio and anything else through the
// webrtcbin) carries the transport-wide sequence number extension, and the
// numbers come from one counter: the viewer's congestion feedback then
// describes one series, in the order the packets went out.
//
// Who reads these numbers, and what each expects:
//   - the viewer, which reports for each number whether and when it arrived
//     (transport-wide feedback); it unwraps one 16-bit series per transport;
//   - GStreamer's sessions: a session numbers the packets that pass through
//     it with its own counter when their caps name the extension, keeps a
//     record of each, and keeps a record of every number the feedback
//     reports. It can match and prune neither when another counter numbers
//     packets beside it, and its records for numbers it never sent are never
//     pruned. So the sessions never see the extension: the caps that reach
//     them do not name it (webrtcbin's own rtpfunnel, which would number
//     the bundled streams from a counter of its own, still writes a number
//     when the offer names the extension; it is overwritten), packets
//     through the pipeline are numbered after the session has sent them,
//     and transport-wide feedback is taken out of the incoming RTCP before
//     a session reads it;
//   - nothing else here: the RTCP reader and the bitrate controller act on
//     receiver reports and NACKs, not on transport-wide feedback.
//
//   auto sequence = std::make_shared<TransportSequence>();
//   number_outgoing_packets(rtpbin, sequence, 1);               // before the first packet
//   rtp::write_transport_cc_block(1, sequence->next(), block);  // the direct way
#include <atomic>
#include <cstdint>
#include <memory>

#include "gst.hpp"

namespace zarvo_rtc::webrtc::detail {

inline constexpr const char* TRANSPORT_CC_URI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The extension's id in every offer (each media section names it): the only
// header extension this side negotiates, so the first id of the one-byte form
// (1 to 14) serves, and the viewer's answer echoes it.
inline constexpr std::uint8_t TRANSPORT_CC_EXTENSION_ID = 1;

// The counter of one connection. Thread-safe: the writer threads of the
// direct way and the pipeline's streaming threads take numbers concurrently.
class TransportSequence {
 public:
  std::uint16_t next() { return value_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint16_t> value_{0};
};

// Gives the RTP packet its number in the one-byte header extension `id`,
// adding the element (and the extension block) when it has none. False when
// the buffer is not RTP or cannot take the extension (a two-byte-header
// block); the packet then goes without. `buffer` must be writable.
bool stamp_transport_sequence(GstBuffer* buffer, std::uint8_t id, std::uint16_t sequence);

// Takes the transport-wide sequence extension out of caps ("extmap-N"
// naming it); whether there was one. `caps` must be writable.
bool hide_transport_cc(GstCaps* caps);

// Takes the transport-wide feedback packets out of a compound RTCP packet.
// False when nothing is left of it (it held feedback only); a buffer that
// does not parse as RTCP is left as it is. `buffer` must be writable.
bool strip_transport_feedback(GstBuffer* buffer);

// Numbers every RTP packet that `rtpbin` sends, as it leaves the session,
// from `sequence` in extension `id`; hides the extension from the caps that
// reach its sessions (webrtcbin hands them the offer's, and its rtpfunnel
// then writes numbers of its own, which the session would record); and
// strips transport-wide feedback from the RTCP it receives, before its
// sessions read it. Covers the pads rtpbin has and those it makes later.
void number_outgoing_packets(GstElement* rtpbin, std::shared_ptr<TransportSequence> sequence, std::uint8_t id);

}  // namespace zarvo_rtc::webrtc::detail
