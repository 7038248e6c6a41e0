#pragma once
// The process-wide logger: one spdlog logger per target text, all writing
// through one shared sink, one record per line:
//   [2025-01-31T12:00:00.123Z INFO  zarvo_signal] message
// Levels come from SPDLOG_LEVEL ("info" by default; "debug,zarvo_signal=trace"
// style directives are accepted), read once when the first logger is made.
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace zarvo_core::log {

// The logger for a target ("zarvo_media::encode", "zarvo::ui", ...). Created
// on first use with the shared sink, format and level; the same logger after that.
// Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces where every record goes (default: standard error). Applies to
// loggers made before and after the call.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// The record pattern, for sinks made elsewhere (for example a test's capture sink).
std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace zarvo_core::log
