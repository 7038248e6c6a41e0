#pragma once
#include <string>
#include <string_view>

namespace zarvo_signal {

// The bytes as UTF-8 text: valid sequences are kept, and every maximal
// invalid subpart (a lone byte, or the start of a sequence cut short) becomes
// one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace zarvo_signal
