/*
 * Finds the ffmpeg binary and caches its path for the life of the process. The lookup tries the
 * ZARVO_FFMPEG variable first, then files beside the running executable, then PATH, and finally
 * the bare name "ffmpeg". There are also helpers to check that the chosen path can be run and to
 * capture ffmpeg's listing output.
 */
#include "zarvo_media/encode/ffmpeg.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "env.hpp"
#include "ffmpeg_run.hpp"

namespace zarvo_media::encode {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> beside_executable() {
  std::error_code ec;
  // /proc/self/exe exists only on Linux; elsewhere this fails and the lookup moves on to PATH.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  const fs::path dir = exe.parent_path();
  std::vector<fs::path> candidates{dir / "ffmpeg", dir / "ffmpeg.exe", dir / "ffmpeg" / "ffmpeg",
                                   dir / "ffmpeg" / "ffmpeg.exe"};
  // The root's parent is itself, which this test excludes.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    // In an application bundle the executable's directory is Contents/MacOS.
    const fs::path contents = dir.parent_path();
    candidates.push_back(contents / "Resources/ffmpeg");
    candidates.push_back(contents / "Resources/ffmpeg.exe");
    candidates.push_back(contents / "Helpers/ffmpeg");
  }
  // The first regular file found wins, canonicalized when possible and otherwise returned as
  // built.
  for (const auto& c : candidates) {
    if (!detail::is_regular_file(c.string())) continue;
    const fs::path resolved = fs::canonical(c, ec);
    return ec ? c.string() : resolved.string();
  }
  return std::nullopt;
}

std::string locate_ffmpeg() {
  if (auto env = detail::env_utf8("ZARVO_FFMPEG"); env && detail::is_regular_file(*env)) return *env;
  if (auto found = beside_executable()) return *found;
  if (auto found = detail::find_on_path("ffmpeg")) return *found;
  return "ffmpeg";
}

}  // namespace

const std::string& ffmpeg_path() {
  // Computed once, on the first call, so later changes to the environment or PATH are not seen.
  static const std::string path = locate_ffmpeg();
  return path;
}

bool ffmpeg_available() {
  const std::string& path = ffmpeg_path();
  if (detail::is_regular_file(path)) return true;
  // A path with a slash must be executable where it is; a bare name is searched on PATH.
  if (path.find('/') != std::string::npos) return detail::is_executable_file(path);
  return detail::find_on_path(path).has_value();
}

std::string ffmpeg_list(std::string_view word) {
  // For example, "encoders" becomes "-encoders"; any failure gives an empty string.
  auto out = detail::run_ffmpeg({"-hide_banner", "-loglevel", "info", "-" + std::string{word}});
  return out ? std::move(out->out) : std::string{};
}

}  // namespace zarvo_media::encode
