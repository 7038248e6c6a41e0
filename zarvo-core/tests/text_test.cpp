#include "zarvo_core/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, KeepsValidTextAndReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {R"({"t":"error","message":"x"})", R"({"t":"error","message":"x"})"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\x80", R},                                  // lone continuation byte
      {"\xE2\x82", R},                              // cut short at the end: one replacement
      {"\xF0\x9F\x98" "A", R + "A"},                // cut short before ASCII
      {"\xE2\x28\xA1", R + "(" + R},                // bad second byte starts over
      {"\xC0\xAF", R + R},                          // overlong lead, then a lone continuation
      {"\xE0\x80\x80", R + R + R},                  // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                  // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
      {"\xF5\xFF", R + R},                          // never a lead byte
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},     // U+10FFFF itself
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},             // U+D7FF, just below the surrogates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zarvo_core::text::utf8_lossy(c.bytes), c.text);
  }
}

}  // namespace
