/*
 * Routes every named logger through one shared distributing sink, whose destinations start as
 * stderr and can be replaced all at once. The first call to get or set_sinks builds that sink,
 * sets the global level to info, and then applies SPDLOG_LEVEL, so the environment wins. Loggers
 * are created on demand under a mutex and registered with spdlog, so repeated calls for one target
 * return the same logger. Every formatter prints a UTC timestamp with milliseconds, the padded
 * level and the logger name.
 */
#include "zarvo_core/log.hpp"

#include <array>
#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace zarvo_core::log {
namespace {

// The level as the record shows it: upper case, left-aligned in five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::array<std::string_view, 7> names{"TRACE", "DEBUG", "INFO ", "WARN ",
                                                           "ERROR", "ERROR", "OFF  "};
    // Indexes by spdlog's level number; any level past the table shows as question marks.
    const auto i = static_cast<std::size_t>(msg.level);
    const std::string_view name = i < names.size() ? names[i] : std::string_view{"?????"};
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct Shared {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
};

Shared& shared() {
  static Shared* s = [] {
    auto* fresh = new Shared;  // never destroyed: loggers may log during static destruction
    fresh->sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    fresh->sink->add_sink(err);
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL
    spdlog::set_formatter(make_formatter());
    return fresh;
  }();
  return *s;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*');
  f->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %* %n] %v");
  return f;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = shared();
  const std::string name{target};
  // The lock makes lookup and registration one step, so two threads asking for the same new target
  // do not both create a logger.
  std::lock_guard lock{s.mutex};
  if (auto existing = spdlog::get(name)) {
    return existing;
  }
  auto logger = std::make_shared<spdlog::logger>(name, s.sink);
  spdlog::initialize_logger(logger);  // applies the level from SPDLOG_LEVEL and registers it
  return logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& s = shared();
  for (auto& sink : sinks) {
    sink->set_formatter(make_formatter());
  }
  s.sink->set_sinks(std::move(sinks));
}

}  // namespace zarvo_core::log
