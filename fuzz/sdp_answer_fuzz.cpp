// Fuzzes what the connection reads from a viewer's answer: the check that it
// is SDP at all, the media ids it lists per section, and whether it takes the
// retransmission stream a fixed offer pairs with its video. Text that GStreamer
// would read only in part (a NUL byte) or not at all (empty) is never taken,
// and GStreamer must never complain: its CRITICAL messages are made fatal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <glib.h>

#include "sdp.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto answer = zarvo_rtc::webrtc::answer_from_sdp(text);
  if (answer && answer->sdp != text) std::abort();
  if (answer && (text.empty() || text.find('\0') != std::string::npos)) std::abort();
  std::size_t sections = 0;
  for (std::size_t at = 0; at <= text.size();) {
    const auto nl = text.find('\n', at);
    if (text.compare(at, 2, "m=") == 0) ++sections;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  if (zarvo_rtc::webrtc::sdp::media_ids(text).size() != sections) std::abort();
  static const std::string offer =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=rtpmap:102 H264/90000\r\na=rtpmap:96 rtx/90000\r\n"
      "a=fmtp:96 apt=102\r\na=ssrc-group:FID 11 22\r\n";
  const auto rtx = zarvo_rtc::webrtc::sdp::rtx_pairing(offer, text, 11, 102);
  if (rtx && (rtx->payload_type != 96 || rtx->ssrc != 22)) std::abort();
  return 0;
}
