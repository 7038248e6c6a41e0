#pragma once
// For tests that drive engine coroutines directly: an io_context run by two
// threads for the test's lifetime, and the events emitted so far.
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zarvo_rtc/engine.hpp"

namespace zarvo_rtc::engine::testing {

class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Runs `a` on the context and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread threads_[2];
};

// Every event waiting in `rx`, in order.
inline std::vector<EngineEvent> drain(EventReceiver& rx) {
  std::vector<EngineEvent> out;
  while (auto e = rx.try_receive()) out.push_back(std::move(*e));
  return out;
}

}  // namespace zarvo_rtc::engine::testing
