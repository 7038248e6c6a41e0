#pragma once
// Environment, file and PATH helpers shared inside the media library.
#include <optional>
#include <string>
#include <string_view>

namespace zarvo_media::detail {

// An environment variable's value; none when unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// The path names an existing regular file (symbolic links followed).
bool is_regular_file(const std::string& path);
// ... that this process may execute.
bool is_executable_file(const std::string& path);
// The first directory of PATH holding an executable file `name`, joined with it.
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace zarvo_media::detail
