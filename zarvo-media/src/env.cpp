/*
 * Small helpers over the process environment and the file system: they read a variable as UTF-8,
 * test paths with stat and access, and search PATH for an executable.
 */
#include "env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "zarvo_core/text.hpp"

namespace zarvo_media::detail {

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !zarvo_core::text::is_valid_utf8(v)) return std::nullopt;
  return std::string{v};
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const std::string& path) { return is_regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

// Splits PATH on colons, skips empty entries and adds a slash only when a directory lacks one. For
// PATH "/usr/bin::/bin/" and name ffmpeg it checks /usr/bin/ffmpeg, then /bin/ffmpeg.
std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view dirs{path};
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate{dir};
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace zarvo_media::detail
