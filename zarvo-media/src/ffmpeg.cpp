/*
 * Finds the ffmpeg executable once per process and runs it to list encoders, devices and
 * AVFoundation capture devices. The search goes from the ZARVO_FFMPEG variable to files beside the
 * executable or in a bundle's Resources or Helpers directory, then to PATH, and finally to the
 * bare name. ffmpeg_path keeps that choice in a function-local static, so run_ffmpeg and every
 * later caller use the same program.
 */
#include <filesystem>
#include <system_error>

#include "text.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_media/encode.hpp"
#include "zarvo_media/platform/macos.hpp"

namespace zarvo_media::encode {
namespace {

namespace fs = std::filesystem;
namespace process = zarvo_core::process;

// Returns the first candidate that is a regular file, canonicalised when that succeeds and as
// built otherwise. The bundle candidates are added only when the executable's directory has a
// parent distinct from itself.
std::optional<std::string> beside_executable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  const fs::path dir = exe.parent_path();
  std::vector<fs::path> candidates{dir / "ffmpeg", dir / "ffmpeg.exe", dir / "ffmpeg" / "ffmpeg",
                                   dir / "ffmpeg" / "ffmpeg.exe"};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    // In an application bundle the executable's directory is Contents/MacOS.
    const fs::path contents = dir.parent_path();
    candidates.push_back(contents / "Resources/ffmpeg");
    candidates.push_back(contents / "Resources/ffmpeg.exe");
    candidates.push_back(contents / "Helpers/ffmpeg");
  }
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
  // The bare name is the last resort; ffmpeg_available then looks it up on PATH again.
  return "ffmpeg";
}

// Runs the located ffmpeg with no input and returns (stdout, stderr) as
// UTF-8, or none when it cannot be started.
std::optional<std::pair<std::string, std::string>> run_ffmpeg(std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = ffmpeg_path();
  cmd.args = std::move(args);
  cmd.in = process::Stdio::null();
  auto out = process::run_collect(std::move(cmd));
  if (!out) return std::nullopt;
  return std::pair{zarvo_core::text::utf8_lossy(out->out), zarvo_core::text::utf8_lossy(out->err)};
}

}  // namespace

const std::string& ffmpeg_path() {
  static const std::string path = locate_ffmpeg();
  return path;
}

bool ffmpeg_available() {
  const std::string& path = ffmpeg_path();
  if (detail::is_regular_file(path)) return true;
  // A path containing a slash is tested as given; a bare name is searched on PATH.
  if (path.find('/') != std::string::npos) return detail::is_executable_file(path);
  return detail::find_on_path(path).has_value();
}

std::string ffmpeg_list(std::string_view word) {
  // For word "encoders" this runs ffmpeg -hide_banner -loglevel info -encoders and returns only
  // its standard output, which is empty when ffmpeg cannot start.
  auto out = run_ffmpeg({"-hide_banner", "-loglevel", "info", "-" + std::string{word}});
  return out ? std::move(out->first) : std::string{};
}

}  // namespace zarvo_media::encode

namespace zarvo_media::platform::macos {

std::string list_avfoundation_devices() {
  auto out = encode::run_ffmpeg({"-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""});
  return out ? out->second + out->first : std::string{};
}

// Keeps the last bracketed field that holds only digits after trimming, so "[AVFoundation indev @
// 0x1] [2] Screen" gives "2"; an empty [] also counts as digits.
std::optional<std::string> parse_device_line(std::string_view line) {
  std::optional<std::string> result;
  for (;;) {
    const auto open = line.find('[');
    if (open == std::string_view::npos) break;
    const auto close = line.find(']', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inside = detail::trim(line.substr(open + 1, close - open - 1));
    bool digits = true;
    for (char c : inside) digits = digits && c >= '0' && c <= '9';
    if (digits) result = std::string{inside};
    line.remove_prefix(close + 1);
  }
  return result;
}

}  // namespace zarvo_media::platform::macos
