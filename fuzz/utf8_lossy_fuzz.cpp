// Outside bytes (binary signaling frames, ffmpeg listings) are read as UTF-8
// with replacements: whatever the bytes, the result is valid UTF-8, valid input
// comes back unchanged, and every replaced part stands for at least one byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarvo_core/text.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      return false;
    }
    const auto b1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0x80;
    const bool first_ok = (b == 0xE0)   ? b1 >= 0xA0 && b1 <= 0xBF
                          : (b == 0xED) ? b1 >= 0x80 && b1 <= 0x9F
                          : (b == 0xF0) ? b1 >= 0x90 && b1 <= 0xBF
                          : (b == 0xF4) ? b1 >= 0x80 && b1 <= 0x8F
                                        : b1 >= 0x80 && b1 <= 0xBF;
    if (!first_ok) {
      return false;
    }
    for (std::size_t k = 2; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < 0x80 || c > 0xBF) {
        return false;
      }
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes{reinterpret_cast<const char*>(data), size};
  const std::string text = zarvo_core::text::utf8_lossy(bytes);
  if (!valid_utf8(text)) {
    std::abort();
  }
  if (valid_utf8(bytes) && text != bytes) {
    std::abort();
  }
  // One replacement (3 bytes) per at least one input byte.
  if (text.size() > 3 * size) {
    std::abort();
  }
  return 0;
}
