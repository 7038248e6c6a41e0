#pragma once
// The project's unbounded multi-producer, single-consumer channel.
//
// Any thread sends without waiting: a send appends to a queue under a short
// lock and wakes the receiver if it is parked. The one receiver either polls
// with try_receive (the UI's event pump) or awaits on Boost.Asio coroutines
// (the engine's main loop). Values from one sender arrive in the order sent.
//
//   auto [tx, rx] = UnboundedChannel<int>::create();
//   tx.send(1);                                  // any thread, never waits
//   std::optional<int> v = co_await rx.receive();  // none once closed
//
// Lifetime rules:
//   - Sender is copyable; the channel is closed once the last sender is gone.
//     The receiver then takes what is still queued and after that sees the
//     close (receive gives none, try_receive gives Closed).
//   - Receiver is move-only. Once it is gone, sends are dropped silently
//     (send returns false) and whatever was queued is released at once.
//
// Waiting: receive() and wait_ready() park on an Asio timer of the awaiting
// coroutine's executor, so a parked receiver counts as outstanding work and is
// cleaned up like any other pending operation when its io_context goes away.
// Both honour per-operation cancellation (for example from awaitable
// operators): a cancelled wait throws operation_aborted and never consumes a
// value. wait_ready() consumes nothing at all, which lets a select over several
// channels wait on all of them and then take from one with try_receive
// without losing a message in any other.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zarvo_core::channel {

// Why try_receive gave nothing: nothing queued now, or nothing queued and
// every sender gone (nothing will ever come).
enum class TryReceiveError { Empty, Closed };

template <class T>
class UnboundedChannel {
  struct State;

 public:
  class Receiver;

  // A sending end. Cheap to copy; each copy keeps the channel open.
  class Sender {
   public:
    // A sender of no channel: every send is dropped.
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { acquire(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        Sender copy(other);
        swap(copy);
      }
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Queues the value and returns true; returns false and drops the value
    // when the receiver is gone. Never waits beyond a short lock.
    bool send(T value) const {
      if (!state_) {
        return false;
      }
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) {
        return false;  // value is released by the caller's frame, outside the lock
      }
      state_->queue.push_back(std::move(value));
      state_->wake_locked();
      return true;
    }

    void swap(Sender& other) noexcept { state_.swap(other.state_); }

   private:
    friend class UnboundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { acquire(); }

    void acquire() {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
    }
    void release() {
      if (!state_) {
        return;
      }
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) {
          state_->wake_locked();
        }
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  // The receiving end. Move-only; one task uses it at a time.
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // Takes the oldest queued value without waiting.
    std::expected<T, TryReceiveError> try_receive() {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) {
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
      }
      return std::unexpected(state_->senders == 0 ? TryReceiveError::Closed
                                                  : TryReceiveError::Empty);
    }

    // Waits for the oldest value; none once the channel is closed and drained.
    boost::asio::awaitable<std::optional<T>> receive() {
      co_await wait_ready();
      auto value = try_receive();
      if (value) {
        co_return std::move(*value);
      }
      co_return std::nullopt;
    }

    // Waits until try_receive would give a value or Closed; takes nothing.
    boost::asio::awaitable<void> wait_ready() {
      if (ready()) {
        co_return;
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      // Unpark before the timer dies, whatever way this frame ends.
      struct Unpark {
        State& state;
        boost::asio::steady_timer* timer;
        ~Unpark() {
          std::lock_guard lock(state.mutex);
          if (state.parked == timer) {
            state.parked = nullptr;
          }
        }
      } unpark{*state_, &timer};

      for (;;) {
        auto park = [this, &timer](auto handler) {
          std::lock_guard lock(state_->mutex);
          // Checked under the same lock that senders take, so a send between
          // the last look and here still completes this wait at once.
          if (ready_locked()) {
            timer.expires_at(boost::asio::steady_timer::time_point::min());
          } else {
            timer.expires_at(boost::asio::steady_timer::time_point::max());
            state_->parked = &timer;
          }
          timer.async_wait(std::move(handler));
        };
        auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            park, token);
        auto cancel = co_await boost::asio::this_coro::cancellation_state;
        if (cancel.cancelled() != boost::asio::cancellation_type::none) {
          throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        if (ready()) {
          co_return;
        }
      }
    }

    // Whether try_receive would give a value or Closed now.
    bool ready() const {
      std::lock_guard lock(state_->mutex);
      return ready_locked();
    }

   private:
    friend class UnboundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool ready_locked() const { return !state_->queue.empty() || state_->senders == 0; }

    void drop() {
      if (!state_) {
        return;
      }
      std::deque<T> left;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        left.swap(state_->queue);
      }
      state_.reset();
      // `left` releases the undelivered values here, outside the lock.
    }

    std::shared_ptr<State> state_;
  };

  // A new channel: one sender (copy it for more) and its receiver.
  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // The timer the receiver is parked on, if any; touched only under `mutex`.
    boost::asio::steady_timer* parked = nullptr;

    void wake_locked() {
      if (parked != nullptr) {
        parked->cancel();
        parked = nullptr;
      }
    }
  };
};

template <class T>
using UnboundedSender = typename UnboundedChannel<T>::Sender;
template <class T>
using UnboundedReceiver = typename UnboundedChannel<T>::Receiver;

}  // namespace zarvo_core::channel
