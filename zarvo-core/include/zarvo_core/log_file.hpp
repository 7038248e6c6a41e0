#pragma once
// Where the process's log goes at start-up, and the switch of the shared
// logger (log.hpp) from standard error to that file.
//
//   if (auto path = zarvo_core::log::log_path()) {
//     zarvo_core::log::log_to_file(*path);  // "zarvo log {path}" on stderr when it worked
//   }
//
// Rules of log_path, for the running executable's path:
//   - inside an application bundle (the path or one of its ancestors is named
//     "<something>.app", extension exactly "app", lower case) and HOME set:
//     HOME/Library/Logs/Zarvo/zarvo.log;
//   - otherwise: "zarvo.log" beside the executable;
//   - executable path unknown: no log file.
#include <filesystem>
#include <optional>
#include <string>

namespace zarvo_core::log {

inline constexpr std::string_view LOG_FILE_NAME = "zarvo.log";
inline constexpr std::string_view BUNDLE_LOG_DIR = "Library/Logs/Zarvo";

// The log file for an executable path and a HOME value (none when unset).
std::optional<std::filesystem::path> log_path(const std::optional<std::filesystem::path>& exe,
                                              const std::optional<std::string>& home);

// The same for this process: the executable from the operating system, HOME
// from the environment.
std::optional<std::filesystem::path> log_path();

// The running executable's path, when the operating system can tell it.
std::optional<std::filesystem::path> executable_path();

// Creates the file's folders (a failure is ignored), opens the file for
// appending (creating it), and sends every record of every target there,
// each one written out at once. On success writes "zarvo log {path}" and a
// line feed to standard error and returns true; otherwise says nothing,
// leaves the records on standard error and returns false.
bool log_to_file(const std::filesystem::path& path);

// The debug text of an optional path: Some("/a/b") with the usual escapes, or None.
std::string debug_string(const std::optional<std::filesystem::path>& path);

}  // namespace zarvo_core::log
