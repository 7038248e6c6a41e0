// Zarvo: the host's desktop application.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include <QApplication>

#include "zarvo/app.hpp"
#include "zarvo/ui/window.hpp"
#include "zarvo_core/log.hpp"
#include "zarvo_core/log_file.hpp"

namespace {

std::optional<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

}  // namespace

int main(int argc, char** argv) {
  // A write into a pipe whose reader is gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (const auto path = zarvo_core::log::log_path()) {
    (void)zarvo_core::log::log_to_file(*path);
  }
  auto log = zarvo_core::log::get("zarvo");
  if (log->should_log(spdlog::level::info)) {
    log->info("zarvo start exe={} cwd={}", zarvo_core::log::debug_string(zarvo_core::log::executable_path()),
              zarvo_core::log::debug_string(current_dir()));
  }

  std::optional<zarvo::EngineLink> started;
  try {
    started.emplace(zarvo::start_engine());
  } catch (const std::exception& e) {
    // "spawn rtc thread: ...": the program does not run without its engine.
    log->critical("{}", e.what());
    return EXIT_FAILURE;
  }
  zarvo::EngineLink& engine = *started;

  // The command line is not ours to read; Qt sees only the program's name.
  int qt_argc = argc > 0 ? 1 : 0;
  QApplication app(qt_argc, argv);
  auto window = zarvo::open_window(app, std::move(engine.commands), std::move(engine.events));
  if (!window || !window->isVisible()) {
    log->critical("open window");
    return EXIT_FAILURE;
  }
  app.exec();
  window.reset();
  // Terminate, then at most 2 s for the engine thread's teardown. Past that
  // the process ends without its static destructors, which would pull the
  // logger and GStreamer away from under the engine thread still at work.
  if (!engine.engine->stop()) {
    log->warn("engine still busy after its shutdown wait; leaving without it");
    log->flush();  // one sink serves every target
    std::_Exit(EXIT_SUCCESS);
  }
  engine.engine.reset();
  return EXIT_SUCCESS;
}
