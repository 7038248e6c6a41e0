#include "zarvo_rtc/engine/handle.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarvo_core/log.hpp"
#include "zarvo_rtc/engine/run.hpp"

namespace zarvo_rtc::engine {

namespace asio = boost::asio;

namespace {

// What moves into the engine thread.
struct ThreadBody {
  CommandReceiver commands;
  EventSender events;
  EngineOptions options;
};

// The engine thread: builds the runtime (one worker per core), runs
// run_engine on it until it returns, then stops the runtime; the tasks still
// on it are dropped with it.
void run_thread(ThreadBody body) {
  const auto log = zarvo_core::log::get("zarvo_rtc::engine");
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>();
  } catch (const std::exception& e) {
    log->error("engine runtime: {}", e.what());
    return;  // commands are discarded from now on, no event comes
  }
  auto work = asio::make_work_guard(*io);
  std::promise<void> ended;
  auto finished = ended.get_future();
  asio::co_spawn(*io, run_engine(std::move(body.commands), std::move(body.events), std::move(body.options)),
                 [&ended, log](std::exception_ptr failure) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       log->error("engine main loop: {}", e.what());
                     }
                   }
                   ended.set_value();
                 });
  const unsigned workers = std::max(1U, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) pool.emplace_back([&io] { io->run(); });
  finished.wait();
  work.reset();
  io->stop();
  for (auto& t : pool) t.join();
  io.reset();  // the tasks still pending are destroyed here
}

void* thread_main(void* arg) {
  std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
  run_thread(std::move(*body));
  return nullptr;
}

}  // namespace

Engine::Engine(CommandSender command_tx, pthread_t thread) : command_tx_(std::move(command_tx)), thread_(thread) {}

Engine::Engine(Engine&& other) noexcept
    : command_tx_(std::exchange(other.command_tx_, std::nullopt)),
      thread_(std::exchange(other.thread_, std::nullopt)),
      ended_(other.ended_) {}

std::tuple<Engine, CommandSender, EventReceiver> Engine::start(EngineOptions options) {
  auto [command_tx, command_rx] = CommandChannel::create();
  auto [event_tx, event_rx] = EventChannel::create();
  auto body = std::make_unique<ThreadBody>(ThreadBody{std::move(command_rx), std::move(event_tx), std::move(options)});

  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) {
    throw std::runtime_error(std::string("spawn rtc thread: ") + std::strerror(rc));
  }
  int rc = pthread_attr_setstacksize(&attr, ENGINE_THREAD_STACK);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, body.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("spawn rtc thread: ") + std::strerror(rc));
  body.release();  // the thread owns it now
  pthread_setname_np(thread, "zarvo-rtc");
  return {Engine(command_tx, thread), std::move(command_tx), std::move(event_rx)};
}

bool Engine::stop() {
  if (command_tx_) (void)std::exchange(command_tx_, std::nullopt)->send(EngineCommand::Terminate{});
  if (!thread_) return ended_;
  const pthread_t thread = *std::exchange(thread_, std::nullopt);
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  // Owns the join: past the deadline the engine thread finishes on its own.
  std::thread([thread, joined] {
    pthread_join(thread, nullptr);
    joined->set_value();
  }).detach();
  // Also returns when the joiner ended without a word (a broken promise).
  ended_ = done.wait_until(std::chrono::steady_clock::now() + SHUTDOWN_WAIT) == std::future_status::ready;
  return ended_;
}

Engine::~Engine() { (void)stop(); }

}  // namespace zarvo_rtc::engine
