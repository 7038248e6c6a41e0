#pragma once
// The application's own version and the comparison of version texts.
#include <array>
#include <cstdint>
#include <string_view>

namespace zarvo::update {

// The version of this build.
inline constexpr std::string_view CURRENT_VERSION = "0.1.9";

// Major, minor and patch; compared lexicographically.
using Version = std::array<std::uint32_t, 3>;

// The first three runs of ASCII digits (anything else separates runs); a
// missing run or one that does not fit 32 bits counts as 0. Never fails.
Version parse_version(std::string_view text);

// True when `candidate` names a higher version than `current`.
bool is_newer(std::string_view candidate, std::string_view current = CURRENT_VERSION);

}  // namespace zarvo::update
