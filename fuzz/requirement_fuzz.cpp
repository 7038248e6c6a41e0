// The reader of codesign's requirement line on arbitrary bytes: it finds a
// certificate root only in a text that is exactly the release requirement
// around that root (in any letter case), and the root is 64 lower-case hex
// digits. An ad hoc requirement, for which the updater skips the comparison
// of roots, never has one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarvo/update/signature.hpp"
#include "zarvo_core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto root = zarvo::update::certificate_root(text);
  if (zarvo::update::is_stable_signed(text) != root.has_value()) std::abort();
  if (zarvo::update::is_ad_hoc(text) && root) std::abort();
  if (!root) return 0;
  if (root->size() != 64) std::abort();
  for (char c : *root)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  const std::string exact = "designated => identifier \"app.zarvo.desktop\" and certificate root = H\"" + *root + "\"";
  // The digest may come in upper case; nothing else may differ.
  if (!zarvo_core::text::iequals(text, exact)) std::abort();
  if (!text.starts_with(std::string_view(exact).substr(0, exact.size() - 65))) std::abort();
  return 0;
}
