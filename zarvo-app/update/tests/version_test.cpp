/*
 * Tests that parse_version reads up to three runs of decimal digits as major, minor and patch
 * (zero when absent), and that is_newer orders versions by those numbers.
 */
#include "zarvo/update/version.hpp"

#include <gtest/gtest.h>

namespace zarvo::update {
namespace {

TEST(ParseVersion, RunsOfDigitsSeparatedByAnythingElse) {
  struct Case {
    std::string_view text;
    Version want;
  };
  // A run that does not fit 32 bits reads as 0: in "4294967295.4294967296.1", 4294967295 is kept
  // but 4294967296 becomes 0.
  const Case cases[] = {
      {"0.1.9", {0, 1, 9}},
      {"0.1.10", {0, 1, 10}},
      {"v0.2-beta", {0, 2, 0}},
      {"1..2", {1, 2, 0}},
      {"", {0, 0, 0}},
      {"99999999999.1.2", {0, 1, 2}},  // the first run does not fit 32 bits
      {"4294967295.4294967296.1", {4294967295u, 0, 1}},
      {"2.0", {2, 0, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"release 3 build 7 rc 1 x 9", {3, 7, 1}},
      {"\xC3\xA9" "5\xE2\x80\x94" "6", {5, 6, 0}},  // non-ASCII separates
      {"007.08.0009", {7, 8, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << '"' << c.text << '"';
}

TEST(IsNewer, ComparesMajorThenMinorThenPatch) {
  // Both this case and the next pass, so 10 is compared as a number, not as text.
  EXPECT_TRUE(is_newer("0.1.10"));
  EXPECT_FALSE(is_newer("0.1.9"));
  EXPECT_FALSE(is_newer("0.1.8"));
  EXPECT_TRUE(is_newer("0.2.0"));
  EXPECT_TRUE(is_newer("1.0.0", "0.99.99"));
  EXPECT_FALSE(is_newer("0.99.99", "1.0.0"));
  EXPECT_FALSE(is_newer("garbage"));
}

}  // namespace
}  // namespace zarvo::update
