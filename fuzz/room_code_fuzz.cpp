// RoomCode::parse on arbitrary bytes: whatever it accepts shows as six
// alphabet symbols that parse back to the same code.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarvo_core/id.hpp"

using zarvo_core::id::RoomCode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  const auto code = RoomCode::parse(text);
  if (!code) return 0;
  const std::string shown = to_string(*code);
  if (shown.size() != RoomCode::LENGTH) std::abort();
  for (const char c : shown) {
    if (RoomCode::ALPHABET.find(c) == std::string_view::npos) std::abort();
  }
  const auto again = RoomCode::parse(shown);
  if (!again || *again != *code) std::abort();
  return 0;
}
