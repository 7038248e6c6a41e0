// The JSON reader as a module of its own: the tape, the end of the text, and
// callers that drive containers themselves. (Its error texts for every kind
// of bad text are covered through ServerMsg::from_json in protocol_test.)
#include "zarvo_core/json.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using zarvo_core::json::Kind;
using zarvo_core::json::Node;
using zarvo_core::json::Position;
using zarvo_core::json::Reader;
using zarvo_core::json::ReadError;

// Reads a whole text; the error's display text when it fails.
std::optional<std::string> read(std::string_view text, std::vector<Node>& tape) {
  // Succeeds only when value() reads one whole value and finish() then finds nothing but white
  // space; && stops at the first failure, so take_error() always follows the call that failed.
  Reader r{text, tape};
  if (r.value() && r.finish()) return std::nullopt;
  return to_string(r.take_error());
}

// The members of the object at `n`, by key.
std::vector<std::pair<std::string, std::size_t>> members(const std::vector<Node>& tape, std::size_t n) {
  std::vector<std::pair<std::string, std::size_t>> out;
  // Each member is a key node followed by its value node, and a node's end is one past the last
  // node it covers, so the next key sits at the value's end. In {"b":{}} the key is node 1, the
  // empty object is node 2 with end 3, and 3 is also tape[0].end, which stops the loop.
  for (std::size_t k = n + 1; k < tape[n].end; k = tape[k + 1].end) out.emplace_back(tape[k].str(), k + 1);
  return out;
}

TEST(JsonTape, ContainersAreFollowedByTheirContentsAndEndStepsOverThem) {
  // Traced tape: 0 the object, 1 key a, 2 the array, 3 the 1, 4 the empty array, 5 the inner
  // object, 6 key x, 7 true, 8 key b, 9 the empty object, 10 key c, 11 "z"; so the root's end is
  // 12, the tape size.
  const std::string text = R"({"a":[1,[],{"x":true}],"b":{},"c":"z"})";
  std::vector<Node> tape;
  ASSERT_EQ(read(text, tape), std::nullopt);
  ASSERT_EQ(tape[0].kind, Kind::Object);
  EXPECT_EQ(tape[0].count, 3u);
  EXPECT_EQ(tape[0].end, tape.size());

  const auto top = members(tape, 0);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].first, "a");
  EXPECT_EQ(top[1].first, "b");
  EXPECT_EQ(top[2].first, "c");

  const std::size_t a = top[0].second;
  ASSERT_EQ(tape[a].kind, Kind::Array);
  EXPECT_EQ(tape[a].count, 3u);
  std::vector<Kind> elements;
  // Stepping by tape[e].end skips every nested node, so e visits only 3, 4 and 5, the array's
  // direct elements.
  for (std::size_t e = a + 1; e < tape[a].end; e = tape[e].end) elements.push_back(tape[e].kind);
  EXPECT_EQ(elements, (std::vector<Kind>{Kind::U64, Kind::Array, Kind::Object}));

  EXPECT_EQ(tape[top[1].second].kind, Kind::Object);
  EXPECT_EQ(tape[top[1].second].count, 0u);
  EXPECT_EQ(tape[top[1].second].end, top[1].second + 1) << "an empty container is one node";
  EXPECT_EQ(tape[top[2].second].str(), "z");
}

// Strings with escapes are decoded into the reader's own buffer; every one of
// them stays valid while later ones are decoded.
TEST(JsonTape, EveryDecodedStringOutlivesTheOnesReadAfterIt) {
  std::string text = "[";
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    // The text holds JSON escapes, so each string has to be decoded rather than pointed at in the
    // text, while the expected value holds the decoded newline and UTF-8 bytes. Each string is one
    // character longer than the last, so decoding keeps adding to the buffer while earlier strings
    // are still held.
    text += fmt::format(R"({}"s{}\n\u00e9{}")", i == 0 ? "" : ",", i, std::string(static_cast<std::size_t>(i), 'x'));
    expected.push_back(fmt::format("s{}\n\u00e9{}", i, std::string(static_cast<std::size_t>(i), 'x')));
  }
  text += "]";
  std::vector<Node> tape;
  Reader r{text, tape};
  ASSERT_TRUE(r.value() && r.finish()) << to_string(r.take_error());
  ASSERT_EQ(tape.size(), expected.size() + 1);
  // Checked only after all 200 are read, so each earlier str() must still give its own text.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(tape[i + 1].str(), expected[i]) << i;
}

TEST(JsonTape, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Kind kind;
    double value;  // as a double, whatever the kind
  };
  // Integers that fit u64 stay U64, negative ones that fit i64 are I64, one past either range
  // becomes F64, and a fraction or exponent gives F64 even for a whole value such as 1E2; "-0" is
  // F64 so that its sign survives.
  const Case cases[] = {
      {"0", Kind::U64, 0},
      {"18446744073709551615", Kind::U64, 18446744073709551615.0},
      {"18446744073709551616", Kind::F64, 18446744073709551616.0},
      {"-1", Kind::I64, -1},
      {"-9223372036854775808", Kind::I64, -9223372036854775808.0},
      {"-9223372036854775809", Kind::F64, -9223372036854775809.0},
      {"-0", Kind::F64, -0.0},
      {"2.5", Kind::F64, 2.5},
      {"1E2", Kind::F64, 100},
      {"5e-1", Kind::F64, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Node> tape;
    ASSERT_EQ(read(c.text, tape), std::nullopt);
    ASSERT_EQ(tape.size(), 1u);
    EXPECT_EQ(tape[0].kind, c.kind);
    const Node& n = tape[0];
    const double got = n.kind == Kind::U64 ? static_cast<double>(n.u)
                       : n.kind == Kind::I64 ? static_cast<double>(n.i)
                                             : n.f;
    EXPECT_EQ(got, c.value);
    // EXPECT_EQ counts -0.0 and 0.0 as equal, so the sign of "-0" is checked on its own.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value));
  }
}

TEST(JsonReader, OnlyWhiteSpaceMayFollowTheValue) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // Columns count from 1 and point at the first character that breaks the rule, e.g. the 2 in "1
  // 2" is column 3; an empty text is reported at column 0 because nothing was read.
  const Case cases[] = {
      {" {} \r\n\t ", std::nullopt},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"\"a\"\n\n  x", "trailing characters at line 3 column 3"},
      {"null,", "trailing characters at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    std::vector<Node> tape;
    EXPECT_EQ(read(c.text, tape), c.error) << c.text;
  }
}

// A caller that reads a record its own way: keys it knows are checked as they
// come, errors are placed where reading stopped, and an error inside a value
// keeps the reader's own words and position.
std::string read_record(std::string_view text) {
  std::vector<Node> tape;
  Reader r{text, tape};
  if (r.peek_ws() != '{') return "not an object";
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> order;
  // object() hands each key to the callback, which must read the colon and the value itself;
  // returning false stops the object with the error already recorded.
  const bool ok = r.object([&](std::string_view key) {
    // Checked before the colon is read, so the error sits at the end of the repeated key: in
    // {"name":"x","name":"y"} the second key's closing quote is column 18.
    if (!seen.emplace(key).second) return r.fail_here(fmt::format("duplicate field `{}`", key));
    order.emplace_back(key);
    // A failure here returns false without a new error, so the reader's own text and place come
    // through, as with the } at column 20 standing where an array element should be.
    if (!r.colon() || !r.value()) return false;
    // tape.back() is the node value() has just appended; for {"name":5} the 5 is at column 9,
    // where the error is placed.
    if (key == "name" && tape.back().kind != Kind::String) return r.fail_here("invalid type, expected a string");
    return true;
  });
  if (!ok || !r.finish()) return to_string(r.take_error());
  if (!seen.contains("name")) {
    r.fail_here("missing field `name`");
    return to_string(r.take_error());
  }
  return fmt::format("{}", fmt::join(order, ","));
}

TEST(JsonReader, HooksLetACallerCheckAndPlaceItsOwnErrors) {
  struct Case {
    const char* text;
    std::string result;
  };
  const Case cases[] = {
      {R"({"name":"x","n":[1,2]})", "name,n"},
      {R"({"n":1,"name":"x"})", "n,name"},
      {R"({"name":"x","name":"y"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5})", "invalid type, expected a string at line 1 column 9"},
      {"{\n\"n\":1\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"x","n":[1,}])", "expected value at line 1 column 20"},
      {R"({"name":"x"} 1)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_record(c.text), c.result) << c.text;
}

TEST(JsonReader, NestingDeeperThanTheLimitIsRefused) {
  const auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') +
                                             std::string(static_cast<std::size_t>(depth), ']'); };
  std::vector<Node> tape;
  // Exactly MAX_DEPTH nested arrays are accepted; one more is refused at the bracket that would
  // open the extra level, column MAX_DEPTH + 1.
  EXPECT_EQ(read(nested(zarvo_core::json::MAX_DEPTH), tape), std::nullopt);
  tape.clear();
  EXPECT_EQ(read(nested(zarvo_core::json::MAX_DEPTH + 1), tape),
            fmt::format("recursion limit exceeded at line 1 column {}", zarvo_core::json::MAX_DEPTH + 1));
}

TEST(JsonReadError, DisplayText) {
  EXPECT_EQ(to_string(ReadError{"missing field `version`", std::nullopt}), "missing field `version`");
  const ReadError placed{"expected `:`", Position{2, 7}};
  EXPECT_EQ(to_string(placed), "expected `:` at line 2 column 7");
  EXPECT_EQ(fmt::format("{}", placed), "expected `:` at line 2 column 7");
}

}  // namespace
