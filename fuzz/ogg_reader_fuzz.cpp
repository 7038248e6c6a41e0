// The Ogg page reader on arbitrary bytes: it must end (at the end of the
// input or at a bad capture pattern) without reading past the input, and
// every packet it hands out must be non-empty, not an Opus header, and made
// of input bytes only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "zarvo_media/audio/ogg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvo_media::audio;
  SpanSource src(std::span(data, size));
  OggReader reader(src);
  std::size_t delivered = 0;
  for (;;) {
    auto packets = reader.next_page();
    if (!packets) break;
    for (const Packet& p : *packets) {
      if (p.empty()) __builtin_trap();
      if (p.size() >= 8 && (std::memcmp(p.data(), "OpusHead", 8) == 0 || std::memcmp(p.data(), "OpusTags", 8) == 0))
        __builtin_trap();
      delivered += p.size();
    }
    if (delivered > size) __builtin_trap();
  }
  return 0;
}
