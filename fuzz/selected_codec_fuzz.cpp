// Fuzzes the reading of a viewer's SDP answer for its video codec. Any text
// must give a codec or none, without reading outside the text; the same text
// must always give the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarvo_rtc/codecs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the text, so that reading past it is caught.
  const std::string sdp(reinterpret_cast<const char*>(data), size);
  const auto first = zarvo_rtc::codecs::parse_selected_video_codec(sdp);
  const auto again = zarvo_rtc::codecs::parse_selected_video_codec(sdp);
  if (first != again) {
    std::abort();
  }
  if (first && *first != zarvo_media::probe::VideoCodec::H264 &&
      *first != zarvo_media::probe::VideoCodec::Hevc && *first != zarvo_media::probe::VideoCodec::Av1) {
    std::abort();
  }
  return 0;
}
