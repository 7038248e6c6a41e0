#pragma once
// A small strict JSON reader. It reads a text in one pass onto a flat tape of
// nodes (no tree of heap objects) and reports errors in fixed words at the
// position where reading stopped: line from 1, column in bytes within the line.
//
//   std::vector<json::Node> tape;
//   json::Reader reader{text, tape};
//   if (!reader.value() || !reader.finish()) return std::unexpected(reader.take_error());
//   // tape[0] is the whole value. A container is followed by its contents (an
//   // array by its elements, an object by key and value of each member), and
//   // a node's `end` steps over it, so the members of an object at n are:
//   for (std::size_t k = n + 1; k < tape[n].end; k = tape[k + 1].end) use(tape[k].str(), k + 1);
//
// A reader that must treat some keys or elements specially while it reads, or
// place errors of its own at positions in the text, drives containers itself
// through object() and array(): their hooks see each key or element, and
// whatever a hook reads with value() goes onto the tape.
//
// Lifetime: the tape's strings point into the text or into a buffer of the
// Reader, so the text and the Reader must outlive every use of the tape's
// strings. A Reader reads one text, once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/format.hpp"

namespace zarvo_core::json {

// Where in a text the reader stopped: line from 1, column in bytes within
// that line.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Why a text was not read. Errors in the text itself carry the position where
// reading stopped; errors that a caller finds in the values read may carry none.
struct ReadError {
  std::string message;
  std::optional<Position> position;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// The message, followed by " at line {} column {}" when a position is known.
std::string to_string(const ReadError& e);

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

// One value on the tape. A container is followed by its contents: an array by
// its elements, an object by key and value for each member. `end` is the index
// one past the value's last node, so that a reader can step over it.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::size_t count = 0;   // elements of an array, members of an object
  std::size_t end = 0;
  std::size_t length = 0;  // bytes of a string
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
    const char* s;
  };
  Node() : u(0) {}
  std::string_view str() const { return {s, length}; }
};

// What a value is, in the words of the reader's type errors: null,
// boolean `true`, integer `-1`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Node& node);

// A double as the reader's errors show it: the shortest text that reads back
// to the same value, in plain form with ".0" for whole numbers of up to 16
// digits and from 1e-5 upward, otherwise in exponent form (1e300, 1.5e-7).
std::string format_float(double value);

// The deepest nesting of arrays and objects the reader accepts.
inline constexpr int MAX_DEPTH = 127;

class Reader {
 public:
  // The tape receives the nodes; strings point into the text or into a
  // buffer of the reader, so both must outlive the tape's use.
  Reader(std::string_view text, std::vector<Node>& tape);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space; the next byte, or -1 at the end of the text.
  int peek_ws();
  void eat() { ++pos_; }
  std::size_t pos() const { return pos_; }

  // One value of any kind onto the tape.
  bool value();
  // A string whose opening quote was eaten.
  bool string(std::string_view& out);
  // Puts a string read by `string` onto the tape (for an object's key).
  void push_string(std::string_view s);

  // Array and object loops, entered at the opening bracket (depth counted).
  // The array hook reads one element; the object hook gets each key and reads
  // the colon and the value. Both return false on error.
  template <class OnElement>
  bool array(OnElement&& on_element);
  template <class OnMember>
  bool object(OnMember&& on_member);
  // The colon between a key and its value.
  bool colon();
  // The end of the text: only white space may follow the value read.
  bool finish();

  // Errors. `fail_here` places the error where reading stopped; `fail_next`
  // on the next byte (the one that was looked at but not taken). Both return
  // false; take_error() then gives the error.
  bool fail_here(std::string message) { return fail_at(pos_, std::move(message)); }
  bool fail_next(std::string message) { return fail_at(pos_ < text_.size() ? pos_ + 1 : pos_, std::move(message)); }
  ReadError take_error() { return std::move(error_); }

  std::vector<Node>& tape() { return tape_; }

 private:
  bool fail_at(std::size_t index, std::string message);
  bool enter();
  void leave() { --depth_; }
  bool ident(std::string_view rest);
  bool number();
  bool escape();
  bool unicode_escape();
  bool hex4(std::uint32_t& out);
  void append_utf8(std::uint32_t c);
  std::size_t push(Kind kind);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<Node>& tape_;
  std::string decoded_;  // strings that held escapes, decoded; never reallocated once used
  ReadError error_;
};

template <class OnElement>
bool Reader::array(OnElement&& on_element) {
  if (!enter()) return false;
  eat();
  bool first = true;
  for (;;) {
    int c = peek_ws();
    if (c < 0) return fail_next("EOF while parsing a list");
    if (c == ']') break;
    if (!first) {
      if (c != ',') return fail_next("expected `,` or `]`");
      eat();
      c = peek_ws();
      if (c == ']') return fail_next("trailing comma");
      if (c < 0) return fail_next("EOF while parsing a value");
    }
    first = false;
    if (!on_element()) return false;
  }
  eat();
  leave();
  return true;
}

template <class OnMember>
bool Reader::object(OnMember&& on_member) {
  if (!enter()) return false;
  eat();
  bool first = true;
  for (;;) {
    int c = peek_ws();
    if (c == '}') break;
    if (c == ',' && !first) {
      eat();
      c = peek_ws();
    } else if (c < 0) {
      return fail_next("EOF while parsing an object");
    } else if (first) {
      first = false;
    } else {
      return fail_next("expected `,` or `}`");
    }
    if (c != '"') {
      if (c == '}') return fail_next("trailing comma");
      if (c < 0) return fail_next("EOF while parsing a value");
      return fail_next("key must be a string");
    }
    eat();
    std::string_view key;
    if (!string(key)) return false;
    if (!on_member(key)) return false;
  }
  eat();
  leave();
  return true;
}

}  // namespace zarvo_core::json
