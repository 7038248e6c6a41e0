/*
 * Drives Manifest::from_json with JSON text and compares the result with expected Manifest values
 * or the exact error text. The cases show a manifest is either an object or a positional array of
 * version, windows, macos and macos_app, an asset likewise an object or a url then sha256 pair,
 * and null standing for an absent asset. Error texts carry the reader's message with a line and
 * column, and the last test fixes the order in which macos_asset picks an asset.
 */
#include "zarvo/update/manifest.hpp"

#include <gtest/gtest.h>

#include "zarvo_core/json.hpp"

namespace zarvo::update {
namespace {

// Folds the result to "ok" or the reader's error text so each case is one string comparison.
std::string read(std::string_view text) {
  auto m = Manifest::from_json(text);
  if (m) return "ok";
  return zarvo_core::json::to_string(m.error());
}

// Key order does not matter, unknown fields are skipped however deeply nested, and escapes in
// strings are decoded, as the last case's a"b shows.
TEST(Manifest, ReadsObjectsAndArrays) {
  const Asset app{"https://example.test/Zarvo.app.tar.gz", "AB12"};
  struct Case {
    std::string_view text;
    Manifest want;
  };
  const Case cases[] = {
      {R"({"version":"0.2.0"})", {"0.2.0", {}, {}, {}}},
      {R"({"macos_app":{"sha256":"AB12","url":"https://example.test/Zarvo.app.tar.gz"},"version":"0.2.0"})",
       {"0.2.0", {}, {}, app}},
      {R"({"version":"1.0.0","windows":null,"macos":null,"macos_app":null})", {"1.0.0", {}, {}, {}}},
      {R"({"version":"1","extra":{"deep":[1,2,{"x":null}]},"notes":"\u00e9","macos":{"url":"u","sha256":""}})",
       {"1", {}, Asset{"u", ""}, {}}},
      {R"(["0.3.0",null,["u","s"],null])", {"0.3.0", {}, Asset{"u", "s"}, {}}},
      {R"(["0.3.0",{"url":"w","sha256":"x"},null,["https://example.test/Zarvo.app.tar.gz","AB12"]])",
       {"0.3.0", Asset{"w", "x"}, {}, app}},
      {" \n\t{\"version\" : \"a\\\"b\"}\r\n ", {"a\"b", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto got = Manifest::from_json(c.text);
    ASSERT_TRUE(got) << c.text << ": " << zarvo_core::json::to_string(got.error());
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Positions mark where the reader stopped. In the duplicate-version case the second key's closing
// quote is column 24: brace 1, "version" 2-10, colon 11, "1" 12-14, comma 15, second key 16-24.
// Empty input reports column 0, and after a newline the line becomes 2 with columns counted from
// that line's start.
TEST(Manifest, ErrorsCarryTheReadersTextAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({})", "missing field `version` at line 1 column 2"},
      {R"({"macos":{"url":"u","sha256":"s"}})", "missing field `version` at line 1 column 34"},
      {R"({"version":"1","macos":{"url":"u"}})", "missing field `sha256` at line 1 column 34"},
      {R"({"version":"1","macos":{"sha256":"s"}})", "missing field `url` at line 1 column 37"},
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":"1","macos":null,"macos" })", "duplicate field `macos` at line 1 column 37"},
      {R"({"version":"1","macos":{"url":"u","url":"v","sha256":"s"}})", "duplicate field `url` at line 1 column 39"},
      {R"(["1"])", "invalid length 1, expected struct Manifest with 4 elements at line 1 column 5"},
      {R"(["1",null,null])", "invalid length 3, expected struct Manifest with 4 elements at line 1 column 15"},
      {R"(["1",null,["u"],null])", "invalid length 1, expected struct Asset with 2 elements at line 1 column 15"},
      {R"(["1",null,null,null,null])", "trailing characters at line 1 column 21"},
      {R"("0.2.0")", "invalid type: string \"0.2.0\", expected struct Manifest at line 1 column 7"},
      {R"(42)", "invalid type: integer `42`, expected struct Manifest at line 1 column 2"},
      {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"version":["1"]})", "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"version":"1","macos":"u"})", "invalid type: string \"u\", expected struct Asset at line 1 column 26"},
      {R"({"version":"1","macos":true})", "invalid type: boolean `true`, expected struct Asset at line 1 column 27"},
      {R"({"version":"1","macos":{"url":"u","sha256":5.5}})",
       "invalid type: floating point `5.5`, expected a string at line 1 column 46"},
      {R"({"version":"1"} x)", "trailing characters at line 1 column 17"},
      {R"({"version":"1"}{})", "trailing characters at line 1 column 16"},
      {"{\n  \"version\": 7\n}", "invalid type: integer `7`, expected a string at line 2 column 14"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
      {R"({"version":"1")", "EOF while parsing an object at line 1 column 14"},
      {R"({"version":"1",})", "trailing comma at line 1 column 16"},
      {R"({"version":"1","macos":nul})", "expected ident at line 1 column 27"},
      {R"({"version":"1","x":[1,}})", "expected value at line 1 column 23"},
      {R"({"version":"1","x":[1,]})", "trailing comma at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
}

// Initializer order is windows "w", macos "m", macos_app "a": the app archive wins, then macos,
// and with both reset the windows asset is no fallback.
TEST(Manifest, MacosAssetPrefersTheAppArchive) {
  Manifest m{"1", Asset{"w", ""}, Asset{"m", ""}, Asset{"a", ""}};
  EXPECT_EQ(m.macos_asset()->url, "a");
  m.macos_app.reset();
  EXPECT_EQ(m.macos_asset()->url, "m");
  m.macos.reset();
  EXPECT_EQ(m.macos_asset(), nullptr);  // windows is never used here
}

}  // namespace
}  // namespace zarvo::update
