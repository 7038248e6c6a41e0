// zarvo-engine-drive: runs the streaming engine without a window. It starts
// the engine, goes live once with the settings of its flags, prints every
// engine event as one JSON line on standard output and, on SIGINT, SIGTERM or
// the end of standard input, stops the stream, waits for Ended and exits.
//   ZARVO_SIGNAL_URL=ws://127.0.0.1:8787 zarvo-engine-drive --test-source
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "zarvo_core/urls.hpp"
#include "zarvo_core/user.hpp"
#include "zarvo_rtc/engine/handle.hpp"
#include "zarvo_test/engine_drive.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo_rtc::engine::EngineCommand;
using zarvo_rtc::engine::EngineEvent;
using zarvo_rtc::engine::EventReceiver;

// How long a stop may take before the driver gives up on Ended: the engine's
// teardown stops two ffmpeg children and closes every viewer, well under this.
constexpr auto ENDED_WAIT = 10s;
// How often the events are drained: finer than the view's 32 ms pump.
constexpr auto PUMP_INTERVAL = 10ms;

std::atomic<bool> g_stop{false};

// Prints what has arrived; true when an Ended was among it.
bool drain(EventReceiver& events) {
  bool ended = false;
  while (auto event = events.try_receive()) {
    ended = ended || std::holds_alternative<EngineEvent::Ended>(*event);
    std::printf("%s\n", zarvo_test::engine_drive::event_json(*event).c_str());
  }
  std::fflush(stdout);
  return ended;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto flags = zarvo_test::engine_drive::parse_flags(args);
  if (!flags) {
    std::fprintf(stderr, "zarvo-engine-drive: %s\n%s", flags.error().c_str(),
                 zarvo_test::engine_drive::USAGE.data());
    return 2;
  }

  // A write into a closed pipe fails instead of ending the process (the
  // engine's children and the reader of our output may go first). SIGINT and
  // SIGTERM are taken by one thread; every thread started later inherits the mask.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    g_stop = true;
  }).detach();
  std::thread([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    g_stop = true;
  }).detach();

  std::optional<zarvo_rtc::engine::Engine> engine;
  std::optional<zarvo_rtc::engine::CommandSender> commands;
  std::optional<EventReceiver> events;
  try {
    auto [handle, command_tx, event_rx] = zarvo_rtc::engine::Engine::start();
    engine.emplace(std::move(handle));
    commands.emplace(std::move(command_tx));
    events.emplace(std::move(event_rx));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarvo-engine-drive: %s\n", e.what());
    return 1;
  }
  (void)commands->send(
      zarvo_test::engine_drive::go_live(*flags, zarvo_core::user::user_name(), zarvo_core::urls::signal_url()));

  while (!g_stop) {
    drain(*events);
    std::this_thread::sleep_for(PUMP_INTERVAL);
  }
  (void)commands->send(EngineCommand::Stop{});
  const auto deadline = std::chrono::steady_clock::now() + ENDED_WAIT;
  bool ended = false;
  while (!(ended = drain(*events)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(PUMP_INTERVAL);
  }
  engine.reset();  // Terminate, then at most the engine's own bound
  drain(*events);
  if (!ended) {
    std::fprintf(stderr, "zarvo-engine-drive: no Ended within %lld s of the stop\n",
                 static_cast<long long>(ENDED_WAIT.count()));
    return 1;
  }
  return 0;
}
