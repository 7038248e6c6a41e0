#pragma once
// What the signaling socket tests share: a multi-threaded runtime, coroutines
// run to their end with a safety limit, captured log records, short limits.
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zarvo_core/log.hpp"
#include "zarvo_signal/client.hpp"

namespace zarvo_signal_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarvo_core::id::RoomCode;
using zarvo_core::protocol::ClientMsg;
using zarvo_core::protocol::ServerMsg;

struct Record {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records() {
    std::lock_guard lock{mutex_};
    return records_;
  }
  std::vector<std::string> texts_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.text.starts_with(prefix)) {
        out.push_back(r.text);
      }
    }
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({std::string{msg.logger_name.data(), msg.logger_name.size()}, msg.level,
                        std::string{msg.payload.data(), msg.payload.size()}});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { zarvo_core::log::set_sinks({sink_}); }
  void TearDown() override {
    pool_.stop();  // abandons tasks still waiting on sockets
    pool_.join();
    zarvo_core::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }

  // Runs the coroutine on the runtime to its end (failing the test after 30 s).
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(pool_, std::move(task), asio::use_future);
    if (done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return done.get();
  }

  // Short limits, so that failures show quickly; pings out of the way.
  static zarvo_signal::Options fast() {
    zarvo_signal::Options o;
    o.tcp_attempt_timeout = 1s;
    o.handshake_timeout = 2s;
    o.fallback_timeout = 2s;
    o.welcome_timeout = 2s;
    o.ping_interval = 60s;
    return o;
  }

  static RoomCode room() { return *RoomCode::parse("K7M2QX"); }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  asio::thread_pool pool_{2};
};

// The next message, or nothing when the queue closed or the time ran out.
inline asio::awaitable<std::optional<ServerMsg>> receive_within(zarvo_core::channel::BoundedReceiver<ServerMsg>& rx,
                                                               std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer{co_await asio::this_coro::executor, limit};
  auto r = co_await (rx.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(r));
}

}  // namespace zarvo_signal_test
