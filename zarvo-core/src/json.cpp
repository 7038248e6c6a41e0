/*
 * Parses JSON text onto a flat tape of nodes, and formats numbers and values for messages.
 * Reader::value walks the text by recursive descent. It pushes each scalar as one node, and each
 * array or object as a header node whose count and end are patched after its children. An object's
 * keys are pushed as string nodes just before their values. Strings without escapes point into the
 * input text, while escaped ones are decoded into the reader's own buffer, so nodes stay valid
 * only while both the text and the reader live. Each failing step records a message with line and
 * column and returns false to unwind.
 */
#include "zarvo_core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "zarvo_core/text.hpp"

namespace zarvo_core::json {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: the closing quote, a backslash,
// and the control characters, which JSON does not allow raw.
constexpr std::array<bool, 256> STRING_STOP = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Gives the value of one hex digit in either case, or -1 for anything else, which hex4 reports as
// an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a number whose grammar was checked. Returns false when its magnitude
// is too large for a double; a value too small becomes zero of its sign.
bool to_double(std::string_view lexeme, double& out) {
  const auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), out);
  (void)ptr;
  if (ec == std::errc{}) return true;
  // Out of range: tell overflow from underflow by the decimal magnitude.
  const bool negative = lexeme.front() == '-';
  std::size_t i = negative ? 1 : 0;
  long long magnitude = 0;  // the power of ten just above the leading digit
  bool seen_nonzero = false;
  // Integer digits: leading zeros are skipped, and each digit from the first nonzero one raises
  // the magnitude. So "00123" gives a magnitude of 3.
  for (; i < lexeme.size() && is_digit(lexeme[i]); ++i) {
    if (lexeme[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  // Fraction digits matter only while the value is still zero: each leading zero lowers the
  // magnitude. So "0.001" ends at -2 with seen_nonzero set.
  if (i < lexeme.size() && lexeme[i] == '.') {
    for (++i; i < lexeme.size() && is_digit(lexeme[i]); ++i) {
      if (seen_nonzero) continue;
      if (lexeme[i] != '0') {
        seen_nonzero = true;
      } else {
        --magnitude;
      }
    }
  }
  long long exponent = 0;
  if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (lexeme[i] == '+' || lexeme[i] == '-') negative_exponent = lexeme[i++] == '-';
    for (; i < lexeme.size(); ++i) {
      // The exponent stops growing once it reaches a billion, which keeps the long long from
      // overflowing on very long exponents.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lexeme[i] - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  // Worked through: "1e400" has magnitude 1 and exponent 400, a sum above zero, so it fails.
  // "1e-400" sums to -399 and becomes 0.0, and "-1e-400" becomes -0.0. An all-zero significand
  // such as "0e999" never sets seen_nonzero, so it is always zero.
  if (seen_nonzero && magnitude + exponent > 0) return false;
  out = negative ? -0.0 : 0.0;
  return true;
}

}  // namespace

// The position is appended only when one was recorded; a message without one is returned as is.
std::string to_string(const ReadError& e) {
  if (!e.position) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.position->line, e.position->column);
}

// Prints fixed notation when 1e-5 <= |value| < 1e16, always with a fractional part in that form,
// and scientific notation otherwise. For example, 1e16 becomes "1e16" and 1e-6 becomes "1e-6".
std::string format_float(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  // Shortest round-trip digits and decimal exponent, from the scientific form.
  char buf[64];
  // std::to_chars with a format but no precision yields the shortest digits that read back to the
  // same double. For example, 1234.5 gives "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci{buf, static_cast<std::size_t>(res.ptr - buf)};
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // The point is stripped to get the bare digit string, and the exponent is parsed after skipping
  // any '+'. For 1234.5, digits is "12345" and exp10 is 3.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  // Integral values: 1500 has scientific form "1.5e+03", digits "15" and kk 4, so two zeros pad it
  // to "1500.0".
  if (exp10 + 1 - length >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
  }
  return out;
}

// Names a node by its kind. Scalars also show their value, numbers in backticks and strings
// quoted; arrays and objects are named by kind only.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return fmt::format("integer `{}`", node.u);
    case Kind::I64: return fmt::format("integer `{}`", node.i);
    case Kind::F64: return fmt::format("floating point `{}`", format_float(node.f));
    case Kind::String: {
      std::string out = "string ";
      text::append_quoted(out, node.str());
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only when kind holds a value outside the enumeration.
  return "value";
}

Reader::Reader(std::string_view text, std::vector<Node>& tape) : text_(text), tape_(tape) {}

// Skips the four JSON white space bytes and returns the next byte as 0 to 255 without consuming
// it, or -1 at the end of the text. This lets callers switch on it directly.
int Reader::peek_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool Reader::fail_at(std::size_t index, std::string message) {
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) line += text_[i] == '\n' ? 1 : 0;
  error_ = ReadError{std::move(message), Position{line, index - line_start}};
  return false;
}

// Raises the nesting depth and fails once it passes MAX_DEPTH, which bounds how deep the recursion
// through value can go.
bool Reader::enter() {
  if (++depth_ > MAX_DEPTH) return fail_next("recursion limit exceeded");
  return true;
}

// Appends a node whose end is the index just past itself, which is correct for a scalar;
// containers overwrite end after their children. It returns an index rather than a reference
// because later pushes may reallocate the tape.
std::size_t Reader::push(Kind kind) {
  tape_.emplace_back();
  tape_.back().kind = kind;
  tape_.back().end = tape_.size();
  return tape_.size() - 1;
}

// The node keeps only a pointer and a length, so s must point into the text or into decoded_.
void Reader::push_string(std::string_view s) {
  Node& n = tape_[push(Kind::String)];
  n.s = s.data();
  n.length = s.size();
}

// Dispatches on the first non-space byte. Literals are matched after their first byte, strings are
// decoded, containers recurse, and a '-' or digit goes to number.
bool Reader::value() {
  const int c = peek_ws();
  switch (c) {
    case -1: return fail_next("EOF while parsing a value");
    case 'n':
      eat();
      if (!ident("ull")) return false;
      push(Kind::Null);
      return true;
    case 't':
    case 'f':
      eat();
      if (!ident(c == 't' ? "rue" : "alse")) return false;
      tape_[push(Kind::Bool)].boolean = c == 't';
      return true;
    case '"': {
      eat();
      std::string_view s;
      if (!string(s)) return false;
      push_string(s);
      return true;
    }
    // The header goes first and is patched after its children. For [1,[2]] the tape holds: array
    // (count 2, end 4), 1, array (count 1, end 4), 2. So end lets a reader skip a whole subtree.
    case '[': {
      const std::size_t at = push(Kind::Array);
      std::size_t count = 0;
      const bool ok = array([&] {
        ++count;
        return value();
      });
      if (!ok) return false;
      tape_[at].count = count;
      tape_[at].end = tape_.size();
      return true;
    }
    // A key and its value become two consecutive entries, but count is the number of pairs. So
    // {"a":1} has count 1 and end 3.
    case '{': {
      const std::size_t at = push(Kind::Object);
      std::size_t count = 0;
      const bool ok = object([&](std::string_view key) {
        push_string(key);
        ++count;
        return colon() && value();
      });
      if (!ok) return false;
      tape_[at].count = count;
      tape_[at].end = tape_.size();
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) return number();
      return fail_next("expected value");
  }
}

bool Reader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_next("EOF while parsing an object");
  return fail_next("expected `:`");
}

// Only white space may follow the top-level value.
bool Reader::finish() {
  if (peek_ws() >= 0) return fail_next("trailing characters");
  return true;
}

// Matches the rest of a literal after its first byte. The mismatching byte is consumed before
// fail_here is called.
bool Reader::ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

// Checks the number grammar by hand while gathering integer digits into a 64-bit significand, then
// picks the node kind from what it saw.
bool Reader::number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) eat();
  if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
  const char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  // A leading zero may not be followed by more digits: "0" and "0.5" pass, but "01" fails.
  if (first == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_next("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Overflow is flagged rather than stopped, and the lexeme is then read as a double instead.
      // 18446744073709551615 fits; 18446744073709551616 sets the flag.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail_here("invalid number");
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    eat();
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == digits) return fail_next(pos_ < text_.size() ? "invalid number" : "EOF while parsing a value");
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    eat();
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) eat();
    if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) return fail_here("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  const std::string_view lexeme = text_.substr(start, pos_ - start);
  Node n;
  // Non-negative integers that fit become U64. Negatives become I64 when their magnitude is at
  // most 2^63, so -9223372036854775808 fits. "-0" has a zero significand, so it falls to F64 and
  // keeps its sign as -0.0.
  if (!is_float && !overflow && !negative) {
    n.kind = Kind::U64;
    n.u = significand;
  } else if (!is_float && !overflow && significand != 0 && significand <= (std::uint64_t{1} << 63)) {
    n.kind = Kind::I64;
    n.i = static_cast<std::int64_t>(0 - significand);
  } else {
    n.kind = Kind::F64;
    if (!to_double(lexeme, n.f)) return fail_here("number out of range");
  }
  // The node is built locally and pushed as a scalar, so its end is the index after it.
  n.end = tape_.size() + 1;
  tape_.push_back(n);
  return true;
}

// Skips runs of ordinary bytes using STRING_STOP. With no escape, the result is a view into the
// text. From the first backslash on, runs and decoded escapes are copied into decoded_, and out
// views that buffer from out_start, where this string began.
bool Reader::string(std::string_view& out) {
  std::size_t run = pos_;
  bool escaped = false;
  std::size_t out_start = 0;
  for (;;) {
    while (pos_ < text_.size() && !STRING_STOP[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      if (!escaped) {
        out = text_.substr(run, pos_ - run);
      } else {
        decoded_.append(text_.data() + run, pos_ - run);
        out = std::string_view{decoded_}.substr(out_start);
      }
      eat();
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        escaped = true;
        // Decoding never makes a string longer, so one buffer the size of
        // the text holds every decoded string without moving.
        if (decoded_.capacity() < text_.size()) decoded_.reserve(text_.size());
        out_start = decoded_.size();
      }
      decoded_.append(text_.data() + run, pos_ - run);
      eat();
      if (!escape()) return false;
      run = pos_;
      continue;
    }
    eat();
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Decodes the byte after a backslash into decoded_; the position is already past the backslash on
// entry.
bool Reader::escape() {
  if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"': decoded_ += '"'; return true;
    case '\\': decoded_ += '\\'; return true;
    case '/': decoded_ += '/'; return true;
    case 'b': decoded_ += '\b'; return true;
    case 'f': decoded_ += '\f'; return true;
    case 'n': decoded_ += '\n'; return true;
    case 'r': decoded_ += '\r'; return true;
    case 't': decoded_ += '\t'; return true;
    case 'u': return unicode_escape();
    default: return fail_here("invalid escape");
  }
}

// Reads exactly four hex digits into out. With fewer than four bytes left, the position jumps to
// the end, so the EOF error is reported there.
bool Reader::hex4(std::uint32_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(text_[pos_++]);
    if (v < 0) return fail_here("invalid escape");
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

bool Reader::unicode_escape() {
  std::uint32_t n = 0;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(n);
    return true;
  }
  // A leading surrogate: the trailing one must follow as a second escape.
  for (const char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    if (text_[pos_++] != expected) return fail_here("unexpected end of hex escape");
  }
  std::uint32_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  append_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Encodes a code point as one to four UTF-8 bytes; unicode_escape never passes a surrogate here.
// For example, U+00E9 becomes 0xC3 0xA9.
void Reader::append_utf8(std::uint32_t c) {
  if (c < 0x80) {
    decoded_ += static_cast<char>(c);
  } else if (c < 0x800) {
    decoded_ += static_cast<char>(0xC0 | (c >> 6));
    decoded_ += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    decoded_ += static_cast<char>(0xE0 | (c >> 12));
    decoded_ += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    decoded_ += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    decoded_ += static_cast<char>(0xF0 | (c >> 18));
    decoded_ += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    decoded_ += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    decoded_ += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace zarvo_core::json
