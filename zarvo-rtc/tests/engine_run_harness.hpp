#pragma once
// run_engine driven through its channels, for tests: an io_context run by a
// few threads, the engine's command sender, and a log of every event it
// emits that tests search and wait on. Also a scripted viewer: a plain
// signaling connection that says hello as a guest and reads what the
// service relays (no media).
//
//   auto clock = std::make_shared<ManualClock>();
//   EngineRun engine(test_options(clock));
//   engine.send(go_live(service.url()));
//   auto ready = engine.wait(is<EngineEvent::RoomReady>());
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "manual_clock.hpp"
#include "zarvo_media/probe.hpp"
#include "zarvo_rtc/engine.hpp"
#include "zarvo_rtc/engine/options.hpp"
#include "zarvo_rtc/engine/run.hpp"
#include "zarvo_signal/client.hpp"

namespace zarvo_rtc::engine::testing {

// The machine's probe, run once per test program.
inline const zarvo_media::probe::MediaProbe& machine_probe() {
  static const zarvo_media::probe::MediaProbe probe = zarvo_media::probe::probe();
  return probe;
}

// Short signaling limits, loopback ICE, the given clock and the machine's probe.
inline EngineOptions test_options(std::shared_ptr<EngineClock> clock) {
  EngineOptions options;
  options.clock = std::move(clock);
  options.signaling.tcp_attempt_timeout = std::chrono::milliseconds(1000);
  options.signaling.fallback_timeout = std::chrono::milliseconds(1000);
  options.signaling.handshake_timeout = std::chrono::milliseconds(2000);
  options.signaling.welcome_timeout = std::chrono::milliseconds(800);
  options.peer.local_addresses = {"127.0.0.1"};
  options.signal_send_timeout = std::chrono::milliseconds(300);
  options.probe = machine_probe();
  return options;
}

inline EngineCommand go_live(std::string url, std::uint32_t kbps = 3000, std::string user = "tester") {
  return EngineCommand::GoLive{std::move(user), std::move(url), 640, 360, 15, kbps, true,
                               zarvo_media::probe::VideoCodec::H264};
}

using EventPredicate = std::function<bool(const EngineEvent&)>;

template <class T>
EventPredicate is() {
  return [](const EngineEvent& e) { return std::holds_alternative<T>(e); };
}
inline EventPredicate notice(std::string text) {
  return [text = std::move(text)](const EngineEvent& e) {
    const auto* n = std::get_if<EngineEvent::Notice>(&e);
    return n && n->text == text;
  };
}
inline EventPredicate notice_starting(std::string prefix) {
  return [prefix = std::move(prefix)](const EngineEvent& e) {
    const auto* n = std::get_if<EngineEvent::Notice>(&e);
    return n && n->text.starts_with(prefix);
  };
}
inline EventPredicate equals(EngineEvent expected) {
  return [expected = std::move(expected)](const EngineEvent& e) { return e == expected; };
}

class EngineRun {
 public:
  explicit EngineRun(EngineOptions options) : work_(boost::asio::make_work_guard(io_)) {
    auto [commands, command_rx] = CommandChannel::create();
    auto [events, event_rx] = EventChannel::create();
    commands_.emplace(std::move(commands));
    events_.emplace(std::move(event_rx));
    done_ = boost::asio::co_spawn(io_, run_engine(std::move(command_rx), std::move(events), std::move(options)),
                                  boost::asio::use_future);
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~EngineRun() {
    send(EngineCommand::Terminate{});
    commands_.reset();
    try {
      if (!finished(std::chrono::seconds(20))) ADD_FAILURE() << "run_engine did not return";
    } catch (const std::exception& e) {
      ADD_FAILURE() << "run_engine: " << e.what();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  void send(EngineCommand command) {
    if (commands_) (void)commands_->send(std::move(command));
  }
  // Drops the test's command sender (the last one): the loop leaves.
  void close_commands() { commands_.reset(); }

  // Whether run_engine has returned within `limit`.
  bool finished(std::chrono::milliseconds limit) {
    if (!done_.valid()) return true;
    if (done_.wait_for(limit) != std::future_status::ready) return false;
    done_.get();
    return true;
  }

  // Every event so far, in order.
  std::vector<EngineEvent> events() {
    pull();
    return log_;
  }
  std::size_t count() { return events().size(); }
  // How many events so far match.
  std::size_t count(const EventPredicate& match) {
    pull();
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), match));
  }

  // The index of the first event at or after `from` that matches, waiting
  // up to `limit` for it.
  std::optional<std::size_t> find(const EventPredicate& match, std::size_t from = 0,
                                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pull();
      for (std::size_t i = from; i < log_.size(); ++i) {
        if (match(log_[i])) return i;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The matching event itself.
  template <class T>
  std::optional<T> wait(std::size_t from = 0, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto at = find(is<T>(), from, limit);
    if (!at) return std::nullopt;
    return std::get<T>(log_[*at]);
  }
  const EngineEvent& at(std::size_t i) { return log_.at(i); }

  boost::asio::io_context& io() { return io_; }

 private:
  void pull() {
    while (auto e = events_->try_receive()) log_.push_back(std::move(*e));
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<CommandSender> commands_;
  std::optional<EventReceiver> events_;
  std::future<void> done_;
  std::vector<EngineEvent> log_;
  std::thread threads_[4];
};

// A participant that joins a room as a guest over a plain signaling
// connection and reads what the service sends it.
class ScriptedViewer {
 public:
  ScriptedViewer(boost::asio::io_context& io, const std::string& url, const zarvo_core::id::RoomCode& room,
                 std::string name = "viewer") {
    auto connected = boost::asio::co_spawn(io, zarvo_signal::connect(url, room), boost::asio::use_future).get();
    if (!connected) throw std::runtime_error("viewer connect: " + to_string(connected.error()));
    conn_.emplace(std::move(*connected));
    send(zarvo_core::protocol::ClientMsg::Hello{std::move(name), zarvo_core::id::Role::Guest, 1});
    auto welcome = next<zarvo_core::protocol::ServerMsg::Welcome>();
    if (!welcome) throw std::runtime_error("viewer: no welcome");
    welcome_ = *welcome;
  }

  const zarvo_core::protocol::ServerMsg::Welcome& welcome() const { return welcome_; }
  const zarvo_core::id::PeerId& id() const { return welcome_.peer_id; }

  void send(zarvo_core::protocol::ClientMsg message) { (void)conn_->tx.try_send(std::move(message)); }

  // The next message of kind T (others before it are kept for later calls).
  template <class T>
  std::optional<T> next(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto m = conn_->rx.try_receive()) seen_.push_back(std::move(*m));
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (auto* hit = std::get_if<T>(&*it)) {
          T out = std::move(*hit);
          seen_.erase(it);
          return out;
        }
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Ends the connection (the service tells the room peer_left).
  void leave() { conn_.reset(); }

 private:
  std::optional<zarvo_signal::SignalConnection> conn_;
  zarvo_core::protocol::ServerMsg::Welcome welcome_;
  std::vector<zarvo_core::protocol::ServerMsg> seen_;
};

}  // namespace zarvo_rtc::engine::testing
