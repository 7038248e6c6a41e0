#pragma once
// Line edits of SDP text that the connection needs around the stack's own
// offer and answer handling. Pure text, no stack.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::webrtc::sdp {

struct SectionTrack {
  std::string stream_id;
  std::string track_id;
};

// Makes an offer say what the media engine registered: in every media section,
// each registered payload type of the section's kind gets exactly its
// registered format parameter line and feedback lines, in registration order,
// right after its rtpmap line (the stack's own lines for it are dropped); and a section with
// a track names the track's stream and track id (a=msid, and the msid of its
// a=ssrc lines). Lines end in CRLF.
std::string rewrite_offer(std::string_view sdp, const std::vector<RegisteredCodec>& codecs,
                          const std::vector<std::optional<SectionTrack>>& tracks);

// The retransmission stream (RFC 4588) of one media stream we send.
struct RtxPairing {
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;
  bool operator==(const RtxPairing&) const = default;
};

// What our offer pairs with the media of `ssrc` sent as `payload_type`, when
// the answer takes it: in the offer's section whose "a=ssrc-group:FID" line
// starts with `ssrc`, its second SSRC and the payload type whose "a=fmtp"
// says "apt=<payload_type>"; taken when the answer's section at the same
// place lists that payload type on its m= line as "rtx". Nothing otherwise:
// a viewer that did not take the pairing gets no retransmissions.
std::optional<RtxPairing> rtx_pairing(std::string_view offer, std::string_view answer, std::uint32_t ssrc,
                                      std::uint8_t payload_type);

// The a=mid value of every media section, in order ("" for a section without one).
std::vector<std::string> media_ids(std::string_view sdp);

}  // namespace zarvo_rtc::webrtc::sdp
