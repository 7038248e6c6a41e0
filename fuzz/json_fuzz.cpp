// The JSON reader on arbitrary bytes: it reads one whole value or gives one
// error placed inside the text; a tape it fills is well formed (every
// container's `end` is reached by stepping over exactly its contents), and a
// floating point value's text reads back to the same value.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/json.hpp"

using zarvo_core::json::Kind;
using zarvo_core::json::Node;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Checks the value at `n` and returns the index after it.
std::size_t check_value(const std::vector<Node>& tape, std::size_t n) {
  check(n < tape.size());
  const Node& node = tape[n];
  check(node.end > n && node.end <= tape.size());
  check(!zarvo_core::json::describe(node).empty());
  if (node.kind == Kind::F64 && std::isfinite(node.f)) {
    const std::string text = zarvo_core::json::format_float(node.f);
    double back = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    check(ec == std::errc{} && ptr == text.data() + text.size() && back == node.f);
    check(std::signbit(back) == std::signbit(node.f));
  }
  std::size_t next = n + 1;
  if (node.kind == Kind::Array) {
    for (std::size_t i = 0; i < node.count; ++i) next = check_value(tape, next);
  } else if (node.kind == Kind::Object) {
    for (std::size_t i = 0; i < node.count; ++i) {
      check(next < tape.size() && tape[next].kind == Kind::String);
      next = check_value(tape, next + 1);
    }
  } else {
    check(node.end == n + 1);
  }
  check(next == node.end);
  return next;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  std::vector<Node> tape;
  zarvo_core::json::Reader reader{text, tape};
  if (!reader.value() || !reader.finish()) {
    const auto error = reader.take_error();
    check(!error.message.empty() && error.position.has_value());
    // The position lies inside the text: its line exists and its column is
    // within that line (at most just past its last byte).
    std::size_t line_start = 0;
    for (std::size_t line = 1; line < error.position->line; ++line) {
      line_start = text.find('\n', line_start);
      check(line_start != std::string_view::npos);
      ++line_start;
    }
    const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
    check(line_start + error.position->column <= line_end);
    return 0;
  }
  check(!tape.empty() && check_value(tape, 0) == tape.size());
  return 0;
}
