#pragma once
// Text helpers shared by every module: UTF-8 walking and repair, Unicode
// white space, string literals as debug texts show them, and ASCII case.
#include <cstddef>
#include <string>
#include <string_view>

namespace zarvo_core::text {

// One step of a lenient UTF-8 walk: the scalar value at the front of a text
// and its length in bytes. A byte that starts no valid sequence is returned
// alone with valid = false.
struct Scalar {
  char32_t value;
  std::size_t length;
  bool valid;
};
Scalar next_scalar(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// True when the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence (each maximal ill-formed part)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// Appends the text as a double-quoted literal: backslash, double quote,
// control and invisible format characters escaped (\n, \t, \r, \0, \u{7f},
// ...); a byte that is not valid UTF-8 is shown as \x followed by two hex digits.
void append_quoted(std::string& out, std::string_view text);

// The text with A-Z turned to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The text with a-z turned to A-Z; every other byte unchanged.
std::string ascii_upper(std::string_view text);

// Equal when A-Z and a-z are taken as the same letters; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b);

// The text without ASCII white space (space, tab, LF, CR, FF, VT) at either end.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace zarvo_core::text
