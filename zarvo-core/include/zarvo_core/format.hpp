#pragma once
// One fmt formatter for every type of ours that has a display text.
//
//   namespace zarvo_media { std::string to_string(const Error& e); }
//   fmt::format("{}", err);            // the display text, width and fill honoured
//   log->warn("update failed: {}", e); // the same through spdlog
//
// A type opts in by declaring `to_string(const T&)` (or `to_string(T)`) in its own
// namespace, found by argument-dependent lookup, and by including this header
// where it is formatted (its own header includes it, so users need not). The
// text may be returned as std::string or as something that converts to
// std::string_view.
#include <concepts>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace zarvo_core::format {

// Stands beside the types' own `to_string` in lookup so that only a
// non-template overload written for the type itself is chosen: fmt's generic
// `fmt::to_string` (found for fmt's own types) is then ambiguous, and a type
// with no overload of its own lands here, deleted.
template <class T>
void to_string(const T&) = delete;

// Types whose display text `to_string` finds by argument-dependent lookup.
template <class T>
concept HasDisplayText = (std::is_class_v<T> || std::is_enum_v<T>) && requires(const T& v) {
  { to_string(v) } -> std::convertible_to<std::string_view>;
};

}  // namespace zarvo_core::format

template <zarvo_core::format::HasDisplayText T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view, char> {
  auto format(const T& v, fmt::format_context& ctx) const {
    const auto& text = to_string(v);
    return fmt::formatter<std::string_view, char>::format(std::string_view(text), ctx);
  }
};
