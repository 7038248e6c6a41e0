#include "zarvo_core/id.hpp"

#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarvo_core/error.hpp"

namespace {

using zarvo_core::error::Error;
using zarvo_core::id::PeerId;
using zarvo_core::id::Role;
using zarvo_core::id::RoomCode;

TEST(RoomCodeParse, AcceptsLenientForms) {
  struct Case {
    std::string input;
    std::string code;
  };
  // Hyphens may sit anywhere, white space counts in its Unicode sense, and I, L and O become 1, 1
  // and 0 after upper-casing.
  const Case cases[] = {
      {"K7M2QX", "K7M2QX"},
      {" k7m-2qx ", "K7M2QX"},
      {"ab-cd-ef", "ABCDEF"},
      {"il0o12", "110012"},
      {"0O1IL2", "001112"},
      {"oOoOoO", "000000"},
      {"K7M2QX\n", "K7M2QX"},
      {"K7M\u00A02QX", "K7M2QX"},          // no-break space
      {"K7\u3000M2QX", "K7M2QX"},          // ideographic space
      {"\u2028K7M2QX\u205F\t\r\v\f", "K7M2QX"},
      {"-K7M2QX", "K7M2QX"},
      {"K7M2QX-", "K7M2QX"},
      {"--K-7-M-2-Q-X--", "K7M2QX"},
      {"zyxwvt", "ZYXWVT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto code = RoomCode::parse(c.input);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(zarvo_core::id::to_string(*code), c.code);
  }
}

TEST(RoomCodeParse, RejectsEverythingElseWithOneError) {
  // Every failure, whatever its cause, gives the same InvalidRoomCode error.
  const std::string cases[] = {
      "",
      "   ",
      "-",
      "K7M2Q",         // five symbols
      "K7M2QX1",       // seven
      "ABCDEFG",
      "ABCDEU",        // U is not in the alphabet
      "k7m2qu",        // u becomes U
      "ABC_DE",        // other punctuation stays
      "K7M2Q\u00C9",   // É is kept and is not ASCII
      "K7M2Q\u0130",   // no case mapping outside ASCII
      "K7M2QX\u200B",  // zero-width space is not white space
      "K7M2Q\xFF",     // not UTF-8
      std::string("K7M2Q\0", 6),
      "K7M2QXK7M2QX",
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(input);
    const auto code = RoomCode::parse(input);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error(), Error{Error::InvalidRoomCode{}});
    EXPECT_EQ(zarvo_core::error::to_string(code.error()), "invalid room code");
  }
}

TEST(RoomCodeText, DisplayDebugAndFormatter) {
  const auto code = RoomCode::parse("k7m-2qx").value();
  EXPECT_EQ(zarvo_core::id::to_string(code), "K7M2QX");
  EXPECT_EQ(zarvo_core::id::debug_string(code), "RoomCode(\"K7M2QX\")");
  EXPECT_EQ(fmt::format("room {}", code), "room K7M2QX");
  // Parsing the display text gives back an equal code.
  EXPECT_EQ(RoomCode::parse(zarvo_core::id::to_string(code)).value(), code);
}

TEST(RoomCodeGenerate, DrawsUniformSymbolsOfTheAlphabet) {
  std::set<char> seen;
  std::unordered_set<std::string> codes;
  constexpr int draws = 4000;
  for (int i = 0; i < draws; ++i) {
    const RoomCode code = RoomCode::generate();
    const std::string text = zarvo_core::id::to_string(code);
    // Six symbols from 32 give 32^6 = 2^30 possible codes.
    ASSERT_EQ(text.size(), 6u);
    for (const char c : text) {
      ASSERT_NE(RoomCode::ALPHABET.find(c), std::string_view::npos) << text;
      // The four letters that parse maps to digits or rejects are never drawn.
      ASSERT_TRUE(c != 'I' && c != 'L' && c != 'O' && c != 'U') << text;
      seen.insert(c);
    }
    ASSERT_EQ(RoomCode::parse(text).value(), code);
    codes.insert(text);
  }
  // 24000 symbols cover all 32 unless the draw is biased. Among 4000 codes
  // from 2^30, even two collisions come about once in millions of runs of a
  // sound generator; a weak one repeats far more.
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_GE(codes.size(), static_cast<std::size_t>(draws - 2));
}

TEST(PeerIdText, DebugEscapesLikeAStringLiteral) {
  struct Case {
    std::string id;
    std::string debug;
  };
  const Case cases[] = {
      {"p1", R"(PeerId("p1"))"},
      {"", R"(PeerId(""))"},
      {"a\"b\\c", R"(PeerId("a\"b\\c"))"},
      {"l1\nl2\r\t", R"(PeerId("l1\nl2\r\t"))"},
      {std::string("nul\0x", 5), R"(PeerId("nul\0x"))"},
      {"bell\x07 del\x7F", R"(PeerId("bell\u{7} del\u{7f}"))"},
      {"caf\u00E9 \u2192", "PeerId(\"caf\u00E9 \u2192\")"},
      {"rtl\u202Eevil", R"(PeerId("rtl\u{202e}evil"))"},
      {"bad\xFF", R"(PeerId("bad\xff"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zarvo_core::id::debug_string(PeerId{c.id}), c.debug);
  }
}

TEST(PeerIdValue, ComparesAndHashesExactly) {
  EXPECT_EQ(PeerId{"p1"}, PeerId{"p1"});
  // Comparison is byte for byte, so a change of case or a trailing space makes the ids differ.
  EXPECT_NE(PeerId{"p1"}, PeerId{"P1"});
  EXPECT_NE(PeerId{"p1"}, PeerId{"p1 "});
  // Equal ids hash alike, so the duplicate "a" collapses into one entry.
  std::unordered_set<PeerId> ids{PeerId{"a"}, PeerId{"a"}, PeerId{"b"}};
  EXPECT_EQ(ids.size(), 2u);
}

TEST(RoleText, DebugNames) {
  EXPECT_EQ(zarvo_core::id::debug_string(Role::Host), "Host");
  EXPECT_EQ(zarvo_core::id::debug_string(Role::Guest), "Guest");
}

TEST(ErrorText, DisplayTexts) {
  struct Case {
    Error error;
    std::string text;
  };
  // A JSON error with a position gets " at line L column C" appended; without a position only its
  // message shows.
  const Case cases[] = {
      {Error{Error::InvalidRoomCode{}}, "invalid room code"},
      {Error{Error::InvalidPeerId{}}, "invalid peer id"},
      {Error{Error::Protocol{"bad hello"}}, "protocol: bad hello"},
      {Error{Error::RoomFull{RoomCode::parse("K7M2QX").value()}}, "room K7M2QX is full"},
      {Error{Error::Json{{"missing field `sdp`", std::nullopt}}}, "missing field `sdp`"},
      {Error{Error::Json{{"trailing characters", zarvo_core::json::Position{2, 7}}}},
       "trailing characters at line 2 column 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zarvo_core::error::to_string(c.error), c.text);
    // fmt::format gives the same text as to_string.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

}  // namespace
