// The update manifest reader on arbitrary bytes: it either reads a manifest
// or reports an error with a message and, when it has one, a position that
// lies inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zarvo/update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = zarvo::update::Manifest::from_json(text);
  if (m) return 0;
  const auto& e = m.error();
  if (e.message.empty()) std::abort();
  if (e.position && (e.position->line == 0 || e.position->column > size)) std::abort();
  return 0;
}
