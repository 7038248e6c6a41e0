// Reading ffmpeg's listing texts: device lines, the AVFoundation screen
// choice and encoder lookups never fail on any text, and what they return
// comes from the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarvo_media/encode/command.hpp"
#include "zarvo_media/platform/macos.hpp"
#include "zarvo_media/probe.hpp"

using namespace zarvo_media;

namespace {

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(bytes), size};

  if (auto index = platform::macos::parse_device_line(text)) {
    if (!all_digits(*index) || text.find(*index) == std::string_view::npos) std::abort();
  }
  const std::string screen = encode::avfoundation_screen_index(text);
  if (screen != "0" && (!all_digits(screen) || text.find(screen) == std::string_view::npos)) std::abort();

  std::vector<std::string> notes;
  for (auto codec : probe::VideoCodec::all) {
    auto hw = probe::pick_hw_encoder(codec, text, size % 2 == 0, notes);
    if (hw && !hw->is_hardware()) std::abort();
  }
  if (notes.size() > 3) std::abort();
  (void)probe::CaptureBackend::from_word(text);
  (void)probe::VideoCodec::from_name(text);
  return 0;
}
