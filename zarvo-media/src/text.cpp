/*
 * Small text and file helpers. utf8_lossy walks a string through utf8_seq, copying each valid
 * UTF-8 sequence and putting one U+FFFD in place of each maximal invalid prefix. The other helpers
 * lower-case ASCII, trim whitespace, read environment variables only when their value is valid
 * UTF-8, and search PATH for an executable regular file.
 */
#include "text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "zarvo_core_text.hpp"

namespace zarvo_media::detail {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// bytes there do not begin one. `*bad` gets the length of the maximal invalid
// prefix to replace (at least 1) in that case.
std::size_t utf8_seq(std::string_view s, std::size_t* bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t need;
  // These bound the first continuation byte. E0 needs A0..BF, which refuses overlong forms. ED
  // stops at 9F, which refuses surrogates. F0 starts at 90, which refuses overlong forms. F4 stops
  // at 8F, which keeps code points at or below 10FFFF.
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
    // A sequence cut off by the end of `s` is replaced as one unit. For example, a trailing E2 82
    // gives bad = 2 and one U+FFFD.
    if (i >= s.size()) {
      *bad = i;
      return 0;
    }
    const unsigned char x = b(i);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    // Only the lead and the continuations before `x` are consumed, so `x` is read again as a new
    // start. For example, E2 41 gives one U+FFFD, then 'A'.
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
      out += "\xEF\xBF\xBD";
      s.remove_prefix(bad);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out{s};
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  // An invalid value is refused whole rather than repaired.
  if (v == nullptr || !zarvo_core::text::is_valid_utf8(v)) return std::nullopt;
  return std::string{v};
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const std::string& path) { return is_regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view dirs{path};
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Empty PATH entries are skipped, not read as the current directory.
    if (!dir.empty()) {
      std::string candidate{dir};
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace zarvo_media::detail
