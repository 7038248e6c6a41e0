#pragma once
// The application's handle on the streaming engine.
//
//   auto [engine, commands, events] = Engine::start();   // once, before the UI starts
//   commands.send(EngineCommand::GoLive{...});             // the view's end
//   while (auto e = events.try_receive()) ...              // the view's 32 ms pump
//   // dropping `engine` at shutdown: Terminate, then at most 2 s for the engine thread
//
// Engine::start starts the thread "zarvo-rtc" (2 MiB stack), which builds the
// runtime (one worker per core) and runs run_engine on it until Terminate or
// until every command sender is gone. The caller goes on at once and never
// waits for the engine while it runs. Dropping the handle sends Terminate and
// waits at most SHUTDOWN_WAIT for the thread; past it the thread is left to
// finish on its own (the process is ending).
#include <chrono>
#include <cstddef>
#include <optional>
#include <tuple>

#include <pthread.h>

#include "zarvo_rtc/engine.hpp"
#include "zarvo_rtc/engine/options.hpp"

namespace zarvo_rtc::engine {

// The engine thread's stack: the thread library's default.
inline constexpr std::size_t ENGINE_THREAD_STACK = 2 * 1024 * 1024;
// How long dropping the handle waits for the engine's teardown.
inline constexpr std::chrono::seconds SHUTDOWN_WAIT{2};

class Engine {
 public:
  // The handle, the view's command sender and the view's event receiver.
  // Throws std::runtime_error "spawn rtc thread: {reason}" when the thread
  // cannot be started.
  static std::tuple<Engine, CommandSender, EventReceiver> start(EngineOptions options = {});

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) = delete;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Sends Terminate and waits at most SHUTDOWN_WAIT for the engine thread;
  // true when it ended in time. Past the bound the thread finishes on its
  // own, and a process that exits now must not run its static destructors
  // under it (std::_Exit). Later calls return the first call's answer.
  bool stop();
  // stop(), unless it was called.
  ~Engine();

 private:
  Engine(CommandSender command_tx, pthread_t thread);

  std::optional<CommandSender> command_tx_;
  // The engine thread (a POSIX thread: std::thread cannot set its stack size).
  std::optional<pthread_t> thread_;
  bool ended_ = true;
};

}  // namespace zarvo_rtc::engine
