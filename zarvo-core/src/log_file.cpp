/*
 * Chooses where the log file goes and switches logging to it. Normally the path is beside the
 * executable. An executable found under a directory whose name ends in ".app" instead logs under
 * BUNDLE_LOG_DIR in HOME. log_to_file opens the file for appending and makes it the only sink,
 * replacing stderr, then prints the path to stderr.
 */
#include "zarvo_core/log_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "zarvo_core/log.hpp"
#include "zarvo_core/text.hpp"

namespace zarvo_core::log {
namespace fs = std::filesystem;

namespace {

// "Zarvo.app" is a bundle; "Zarvo.APP", ".app" and "Zarvo.app.old" are not.
bool is_bundle_name(const fs::path& component) {
  const std::string name = component.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view{name}.substr(dot + 1) == "app";
}

bool inside_bundle(const fs::path& exe) {
  // Walks from the path up through its parents, so /A/X.app/Contents/MacOS/x matches at X.app. The
  // loop stops at the root, whose parent is itself.
  for (fs::path p = exe; p.has_relative_path(); p = p.parent_path()) {
    if (is_bundle_name(p)) return true;
    if (p.parent_path() == p) break;
  }
  return false;
}

}  // namespace

std::optional<fs::path> log_path(const std::optional<fs::path>& exe, const std::optional<std::string>& home) {
  if (!exe) return std::nullopt;
  // Without HOME, even an executable inside a bundle falls back to logging beside itself.
  if (home && inside_bundle(*exe)) {
    return fs::path{*home} / BUNDLE_LOG_DIR / LOG_FILE_NAME;
  }
  return exe->parent_path() / LOG_FILE_NAME;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  // Resolves the running executable through the /proc/self/exe link. Any error, such as /proc
  // being unavailable, yields no path and therefore no log file.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<fs::path> log_path() {
  std::optional<std::string> home;
  if (const char* value = std::getenv("HOME")) home = value;
  return log_path(executable_path(), home);
}

bool log_to_file(const fs::path& path) {
  std::error_code ec;
  // A directory that cannot be created surfaces as the sink failing to open below, which returns
  // false.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);  // failure ignored
  spdlog::sink_ptr sink;
  try {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), /*truncate=*/false);
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
  // Each record reaches the file as it is written, so nothing is lost when the
  // process ends without unwinding (quit, the updater's restart).
  spdlog::flush_on(spdlog::level::trace);
  set_sinks({std::move(sink)});
  fmt::print(stderr, "zarvo log {}\n", path.string());
  std::fflush(stderr);
  return true;
}

std::string debug_string(const std::optional<fs::path>& path) {
  if (!path) return "None";
  std::string out = "Some(";
  text::append_quoted(out, path->native());
  out += ')';
  return out;
}

}  // namespace zarvo_core::log
