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

TEST(AsciiCase, ChangesOnlyAsciiLettersAndComparesWithoutCase) {
  // Bytes of a UTF-8 "É" (0xC3 0x89) and every non-letter stay as they are.
  EXPECT_EQ(zarvo_core::text::ascii_lower("H264 Opus-\xC3\x89@[`{"), "h264 opus-\xC3\x89@[`{");
  EXPECT_EQ(zarvo_core::text::ascii_upper("video/h264;x=\xC3\xA9"), "VIDEO/H264;X=\xC3\xA9");
  struct Case {
    std::string_view a, b;
    bool equal;
  } const cases[] = {
      {"video/H264", "VIDEO/h264", true}, {"opus", "OPUS", true}, {"", "", true},
      {"opus", "opus ", false},           {"@", "`", false},      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zarvo_core::text::iequals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(AsciiCase, TrimsOnlyAsciiSpace) {
  EXPECT_EQ(zarvo_core::text::trim_ascii_space(" \t\r\n\f\vlibx264 \n"), "libx264");
  EXPECT_EQ(zarvo_core::text::trim_ascii_space("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(zarvo_core::text::trim_ascii_space(" \t "), "");
}

}  // namespace
