/*
 * Text helpers for UTF-8 and ASCII: decoding one scalar at a time, validating, trimming Unicode
 * white space, quoting text with escapes for debug output, replacing invalid UTF-8 with U+FFFD,
 * and ASCII-only case mapping, comparison and trimming. next_scalar is the shared decoder for
 * validation, trimming and quoting. utf8_lossy uses its own check on the byte after the lead so it
 * can measure how many bad bytes to replace at once.
 */
#include "zarvo_core/text.hpp"

#include <fmt/format.h>

namespace zarvo_core::text {

Scalar next_scalar(std::string_view text) {
  // Reads text[0] unchecked, so text must not be empty; every caller here calls it only while
  // bytes remain. An invalid start returns the lead byte with length 1 so callers step over one
  // byte. For example, C3 A9 gives 0xE9 with length 2.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {b0, 1, false};
  }
  // A sequence cut short by the end of the text is invalid.
  if (text.size() < len) return {b0, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    value = (value << 6) | (b & 0x3F);
  }
  // Rejects overlong forms through the per-length minimum (E0 80 80 decodes to 0, below 0x800),
  // values past U+10FFFF, and UTF-16 surrogates.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {b0, 1, false};
  return {value, len, true};
}

bool is_white_space(char32_t c) {
  // The Unicode White_Space code points.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Scalar s = next_scalar(text);
    if (!s.valid) return false;
    text.remove_prefix(s.length);
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last = 0;  // one past the last byte that is not white space
  for (std::size_t i = 0; i < text.size();) {
    const Scalar s = next_scalar(text.substr(i));
    // Invalid bytes count as non-white space, so they are kept. Text that is empty or all white
    // space gives an empty view.
    if (!(s.valid && is_white_space(s.value))) {
      if (first == text.size()) first = i;
      last = i + s.length;
    }
    i += s.length;
  }
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

namespace {

// Characters that a debug text shows escaped: controls and invisible
// formatting characters (including the bidirectional overrides).
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Scalar s = next_scalar(text);
    // An invalid byte is shown as \x and its two hex digits, e.g. 0xFF gives \xff, and the loop
    // moves on by one byte.
    if (!s.valid) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(s.value));
    } else {
      switch (s.value) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (needs_escape(s.value)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(s.value));
          } else {
            out.append(text.data(), s.length);
          }
      }
    }
    text.remove_prefix(s.length);
  }
  out += '"';
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// bytes there do not begin one. `*bad` gets the length of the maximal invalid
// prefix to replace (at least 1) in that case.
std::size_t utf8_seq(std::string_view s, std::size_t* bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t need;
  // lo and hi bound only the byte after the lead. Narrowing them for E0, ED, F0 and F4 rejects
  // overlong forms, surrogates and values past U+10FFFF without decoding.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end of the text marks everything from the lead to the end as one
    // bad prefix.
    if (i >= s.size()) {
      *bad = i;
      return 0;
    }
    const unsigned char x = b(i);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    // bad becomes the count of bytes accepted so far. For example, E2 82 41 gives 2, so E2 82
    // become one U+FFFD and 41 is read next.
    if (x < l || x > h) {
      *bad = i;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t bad = 0;
    std::size_t n = utf8_seq(s, &bad);
    if (n == 0) {
      // The UTF-8 encoding of U+FFFD, written once for each bad prefix.
      out += "\xEF\xBF\xBD";
      s.remove_prefix(bad);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

namespace {
// Only ASCII letters change; all other bytes, including the bytes of UTF-8 sequences, pass
// through.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// The six ASCII white-space characters; non-ASCII spaces are not trimmed by trim_ascii_space.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

// Compares byte by byte with ASCII case folded; strings of different lengths are never equal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace zarvo_core::text
