/*
 * Reads version numbers from text and compares them field by field. Any non-digit only separates
 * fields, so "v1.2-rc3" yields 1, 2 and 3 in turn, and fields the text lacks stay 0.
 */
#include "zarvo/update/version.hpp"

#include <charconv>

namespace zarvo::update {

Version parse_version(std::string_view text) {
  Version v{0, 0, 0};
  std::size_t found = 0;
  std::size_t i = 0;
  while (i < text.size() && found < v.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, n);
    // A digit run too large for uint32 makes from_chars fail with result_out_of_range, and that
    // field is stored as 0.
    v[found++] = ec == std::errc{} ? n : 0;
  }
  return v;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  return parse_version(candidate) > parse_version(current);
}

}  // namespace zarvo::update
