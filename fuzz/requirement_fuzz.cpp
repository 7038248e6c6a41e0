// The reader of codesign's requirement line on arbitrary bytes: it finds a
// certificate root only in a text that is exactly the release requirement
// around that root (in any letter case), and the root is 64 lower-case hex
// digits. A text counts as ad hoc (the updater then skips the comparison of
// roots) when, and only when, it is the one cdhash clause and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarvo/update/signature.hpp"
#include "zarvo_core/text.hpp"

namespace {

// The bare ad hoc requirement: the head, one or more hex digits, a quote.
bool bare_cdhash(std::string_view text) {
  constexpr std::string_view HEAD = "designated => cdhash H\"";
  if (text.size() < HEAD.size() + 2 || text.substr(0, HEAD.size()) != HEAD || text.back() != '"') return false;
  return text.find_first_not_of("0123456789abcdefABCDEF", HEAD.size()) == text.size() - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (zarvo::update::is_ad_hoc(text) != bare_cdhash(text)) std::abort();
  const auto root = zarvo::update::certificate_root(text);
  if (zarvo::update::is_stable_signed(text) != root.has_value()) std::abort();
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
