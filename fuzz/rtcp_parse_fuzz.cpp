// Fuzzes the RTCP reader: any bytes either fail with a reason or give
// packets whose every part lies within the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "zarvo_rtc_webrtc/rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvo_rtc::rtcp;
  const auto packets = parse(std::span<const std::uint8_t>(data, size));
  if (!packets) {
    if (to_string(packets.error()).empty()) std::abort();
    return 0;
  }
  // Every packet takes at least its 4-byte header; every report block 24 bytes.
  std::size_t least = 0;
  for (const auto& p : *packets) {
    least += 4;
    if (const auto* rr = std::get_if<ReceiverReport>(&p)) least += 4 + 24 * rr->reports.size();
    if (const auto* sr = std::get_if<SenderReport>(&p)) least += 24 + 24 * sr->reports.size();
    if (const auto* nack = std::get_if<TransportLayerNack>(&p)) least += 8 + 4 * nack->pairs.size();
    if (const auto* fir = std::get_if<FullIntraRequest>(&p)) least += 8 + 8 * fir->entries.size();
    if (const auto* remb = std::get_if<ReceiverEstimatedMaximumBitrate>(&p)) least += 16 + 4 * remb->ssrcs.size();
    (void)media_sources(p);
  }
  if (packets->empty() || least > size) std::abort();
  return 0;
}
