#pragma once
// The project's two channels. Both carry values from any number of senders on
// any threads to one receiver, which polls or awaits on Boost.Asio coroutines;
// values from one sender arrive in the order sent.
//   - UnboundedChannel<T>: a send never waits (commands, events, reports).
//   - BoundedChannel<T>: room for a fixed number of values; while it is full
//     a coroutine's send waits and a plain thread's send blocks, which is the
//     back-pressure path from a slow receiver to its producer.
//
//   auto [tx, rx] = UnboundedChannel<int>::create();
//   tx.send(1);                                      // any thread, never waits
//   std::optional<int> v = co_await rx.receive();    // none once closed
//
//   auto [out, in] = BoundedChannel<Frame>::create(24);
//   auto sent = co_await out.send(frame);           // a coroutine: waits for room
//   auto sent = out.send_blocking(frame);           // a plain thread: blocks for room
//   auto next = in.try_receive();                   // a value, Empty or Closed
//
// Lifetime rules (both kinds):
//   - A Sender is copyable; the channel is closed once the last sender is gone.
//     The receiver then takes what is still queued and after that sees the
//     close (receive gives none, try_receive gives Closed).
//   - The Receiver is move-only. Once it is gone every send fails, also one
//     that is waiting for room, and whatever was queued is released at once.
//     A failed bounded send gives its value back; an unbounded one drops it.
//   - Neither end belongs to an io_context: a wait parks on a timer of the
//     awaiting coroutine's executor, so it counts as outstanding work and is
//     cleaned up like any other pending operation when its io_context goes
//     away (a Receiver or Sender destroyed with a coroutine frame included).
//
// Waiting: receive(), wait_ready() and a bounded send() honour per-operation
// cancellation (for example from awaitable operators) and never lose a value
// to it: a cancelled receive() or wait_ready() throws operation_aborted and has
// taken nothing; a cancelled send() has queued nothing and gives its value
// back. wait_ready() consumes nothing at all, which lets a select over several
// sources wait on all of them and then take from one with try_receive
// without losing a value in any other.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// Why a bounded send with a deadline gave its value back: the receiver is
// gone (or the wait was cancelled), or the channel stayed full until the deadline.
enum class SendError { Closed, TimedOut };
template <class T>
struct Unsent {
  SendError error;
  T value;
};

template <class T>
class UnboundedChannel;
template <class T>
class BoundedChannel;

namespace detail {

using Timer = boost::asio::steady_timer;

// The one way a coroutine waits on a channel: it parks on a timer of its own
// executor that a waker cancels under the channel's lock. `ready` is checked,
// and `park(timer)` / `unpark(timer)` register the timer with the channel and
// take it back, under `mutex`. True once `ready` held; false when the wait
// was cancelled (whether or not it was ready by then) or `deadline` passed
// before it was ready.
template <class Ready, class Park, class Unpark>
boost::asio::awaitable<bool> wait_until(std::mutex& mutex, Ready ready, Park park, Unpark unpark,
                                        Timer::time_point deadline = Timer::time_point::max()) {
  {
    std::lock_guard lock(mutex);
    if (ready()) {
      co_return true;
    }
  }
  Timer timer(co_await boost::asio::this_coro::executor);
  // Unparks before the timer dies, whatever way this frame ends.
  struct Unparked {
    std::mutex& mutex;
    Unpark& unpark;
    Timer* timer;
    ~Unparked() {
      std::lock_guard lock(mutex);
      unpark(timer);
    }
  } unparked{mutex, unpark, &timer};

  for (;;) {
    auto initiate = [&](auto handler) {
      std::lock_guard lock(mutex);
      // Checked under the lock that wakers take, so a change between the
      // last look and here still completes this wait at once.
      if (ready()) {
        timer.expires_at(Timer::time_point::min());
      } else {
        timer.expires_at(deadline);
        park(&timer);
      }
      timer.async_wait(std::move(handler));
    };
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
    auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) {
      co_return false;
    }
    bool done = false;
    {
      std::lock_guard lock(mutex);
      done = ready();
    }
    if (done) {
      co_return true;
    }
    if (deadline != Timer::time_point::max() && Timer::clock_type::now() >= deadline) {
      co_return false;
    }
  }
}

// What the ends of one channel share. Every field is touched only under `mutex`.
template <class T>
struct State {
  explicit State(std::size_t room_for) : capacity(room_for) {}

  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // The timer the receiver is parked on, if any.
  Timer* parked_receiver = nullptr;
  // The timers of coroutine sends waiting for room, and the number of
  // threads blocked in send_blocking on `room`.
  std::vector<Timer*> parked_senders;
  std::size_t blocked_senders = 0;
  std::condition_variable room;

  // Whether a bounded send can end now: there is room, or nobody receives.
  bool sendable() const { return !receiver_alive || queue.size() < capacity; }
  bool receivable() const { return !queue.empty() || senders == 0; }

  void push(T value) {
    queue.push_back(std::move(value));
    wake_receiver();
  }
  void wake_receiver() {
    if (parked_receiver != nullptr) {
      parked_receiver->cancel();
      parked_receiver = nullptr;
    }
  }
  void wake_senders() {
    for (Timer* t : parked_senders) {
      t->cancel();
    }
    parked_senders.clear();
    if (blocked_senders > 0) {
      room.notify_all();
    }
  }
};

// One sender's share of a channel: copies count as senders, and the last one
// to go closes the channel.
template <class T>
class SenderRef {
 public:
  SenderRef() = default;
  explicit SenderRef(std::shared_ptr<State<T>> state) : state_(std::move(state)) { acquire(); }
  SenderRef(const SenderRef& other) : state_(other.state_) { acquire(); }
  SenderRef(SenderRef&& other) noexcept : state_(std::move(other.state_)) {}
  SenderRef& operator=(const SenderRef& other) {
    if (this != &other) {
      SenderRef copy(other);
      swap(copy);
    }
    return *this;
  }
  SenderRef& operator=(SenderRef&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderRef() { release(); }

  void swap(SenderRef& other) noexcept { state_.swap(other.state_); }
  State<T>* get() const { return state_.get(); }

 private:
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
        state_->wake_receiver();
      }
    }
    state_.reset();
  }

  std::shared_ptr<State<T>> state_;
};

}  // namespace detail

// The receiving end of either kind of channel. Move-only; one task uses it at
// a time.
template <class T>
class Receiver {
 public:
  // A receiver of no channel (as is a moved-from one): closed.
  Receiver() = default;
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
    if (!state_) {
      return std::unexpected(TryReceiveError::Closed);
    }
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      state_->wake_senders();
      return value;
    }
    return std::unexpected(state_->senders == 0 ? TryReceiveError::Closed : TryReceiveError::Empty);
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
    if (!state_) {
      co_return;
    }
    auto& s = *state_;
    const bool ready = co_await detail::wait_until(
        s.mutex, [&s] { return s.receivable(); }, [&s](detail::Timer* t) { s.parked_receiver = t; },
        [&s](detail::Timer* t) {
          if (s.parked_receiver == t) {
            s.parked_receiver = nullptr;
          }
        });
    if (!ready) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  // Whether try_receive would give a value or Closed now.
  bool ready() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->receivable();
  }

 private:
  template <class>
  friend class UnboundedChannel;
  template <class>
  friend class BoundedChannel;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) {
      return;
    }
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->queue);
      state_->wake_senders();  // a waiting bounded send fails now
    }
    state_.reset();
    // `left` releases the undelivered values here, outside the lock.
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A channel whose sends never wait.
template <class T>
class UnboundedChannel {
 public:
  using Receiver = channel::Receiver<T>;

  // A sending end. Cheap to copy; each copy keeps the channel open.
  class Sender {
   public:
    // A sender of no channel: every send is dropped.
    Sender() = default;

    // Queues the value and returns true; returns false and drops the value
    // when the receiver is gone. Never waits beyond a short lock.
    bool send(T value) const {
      detail::State<T>* s = ref_.get();
      if (s == nullptr) {
        return false;
      }
      std::lock_guard lock(s->mutex);
      if (!s->receiver_alive) {
        return false;  // value is released by the caller's frame, outside the lock
      }
      s->push(std::move(value));
      return true;
    }

    void swap(Sender& other) noexcept { ref_.swap(other.ref_); }

   private:
    friend class UnboundedChannel;
    explicit Sender(std::shared_ptr<detail::State<T>> state) : ref_(std::move(state)) {}
    detail::SenderRef<T> ref_;
  };

  // A new channel: one sender (copy it for more) and its receiver.
  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<detail::State<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender(state), Receiver(state)};
  }
};

// A channel with room for a fixed number of values.
template <class T>
class BoundedChannel {
 public:
  using Receiver = channel::Receiver<T>;

  // A sending end. Cheap to copy; each copy keeps the channel open. Every
  // send that fails gives its value back.
  class Sender {
   public:
    // A sender of no channel: every send fails.
    Sender() = default;

    // Queues the value if there is room now; fails when the channel is full
    // or the receiver is gone.
    std::expected<void, T> try_send(T value) const {
      detail::State<T>* s = ref_.get();
      if (s == nullptr) {
        return std::unexpected(std::move(value));
      }
      std::lock_guard lock(s->mutex);
      if (!s->receiver_alive || s->queue.size() >= s->capacity) {
        return std::unexpected(std::move(value));
      }
      s->push(std::move(value));
      return {};
    }

    // Queues the value, waiting on the calling coroutine's executor while the
    // channel is full; fails once the receiver is gone or when the wait is
    // cancelled. The send keeps the channel open while it waits.
    boost::asio::awaitable<std::expected<void, T>> send(T value) const { return send_on(*this, std::move(value)); }

    // As send, but waits for room at most until `deadline` (a steady-clock
    // time): a channel still full then gives the value back as TimedOut.
    // Closed when the receiver is gone or the wait was cancelled.
    boost::asio::awaitable<std::expected<void, Unsent<T>>> send_until(
        T value, std::chrono::steady_clock::time_point deadline) const {
      return send_until_on(*this, std::move(value), deadline);
    }

    // Queues the value, blocking the calling thread while the channel is
    // full; fails once the receiver is gone. For plain threads only, never
    // for an io_context's own threads.
    std::expected<void, T> send_blocking(T value) const {
      detail::State<T>* s = ref_.get();
      if (s == nullptr) {
        return std::unexpected(std::move(value));
      }
      std::unique_lock lock(s->mutex);
      ++s->blocked_senders;
      s->room.wait(lock, [s] { return s->sendable(); });
      --s->blocked_senders;
      if (!s->receiver_alive) {
        return std::unexpected(std::move(value));
      }
      s->push(std::move(value));
      return {};
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<detail::State<T>> state) : ref_(std::move(state)) {}

    // `self` is a copy taken at the call, so the channel stays open even when
    // the sender the call was made on is gone before the send ends.
    static boost::asio::awaitable<std::expected<void, T>> send_on(Sender self, T value) {
      auto sent = co_await send_until_on(std::move(self), std::move(value),
                                         std::chrono::steady_clock::time_point::max());
      if (!sent) {
        co_return std::unexpected(std::move(sent.error().value));
      }
      co_return std::expected<void, T>{};
    }

    static boost::asio::awaitable<std::expected<void, Unsent<T>>> send_until_on(
        Sender self, T value, std::chrono::steady_clock::time_point deadline) {
      detail::State<T>* s = self.ref_.get();
      if (s == nullptr) {
        co_return std::unexpected(Unsent<T>{SendError::Closed, std::move(value)});
      }
      for (;;) {
        enum class Outcome { Sent, Gone, Full } outcome = Outcome::Full;
        {
          std::lock_guard lock(s->mutex);
          if (!s->receiver_alive) {
            outcome = Outcome::Gone;
          } else if (s->queue.size() < s->capacity) {
            s->push(std::move(value));
            outcome = Outcome::Sent;
          }
        }
        if (outcome == Outcome::Sent) {
          co_return std::expected<void, Unsent<T>>{};
        }
        if (outcome == Outcome::Gone) {
          co_return std::unexpected(Unsent<T>{SendError::Closed, std::move(value)});
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          co_return std::unexpected(Unsent<T>{SendError::TimedOut, std::move(value)});
        }
        const bool woken = co_await detail::wait_until(
            s->mutex, [s] { return s->sendable(); }, [s](detail::Timer* t) { s->parked_senders.push_back(t); },
            [s](detail::Timer* t) { std::erase(s->parked_senders, t); }, deadline);
        if (!woken) {
          const bool timed_out = std::chrono::steady_clock::now() >= deadline;
          co_return std::unexpected(
              Unsent<T>{timed_out ? SendError::TimedOut : SendError::Closed, std::move(value)});
        }
      }
    }

    detail::SenderRef<T> ref_;
  };

  // A new channel with room for `capacity` values (at least one): one sender
  // (copy it for more) and its receiver.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto state = std::make_shared<detail::State<T>>(capacity > 0 ? capacity : 1);
    return {Sender(state), Receiver(state)};
  }
};

template <class T>
using UnboundedSender = typename UnboundedChannel<T>::Sender;
template <class T>
using UnboundedReceiver = Receiver<T>;
template <class T>
using BoundedSender = typename BoundedChannel<T>::Sender;
template <class T>
using BoundedReceiver = Receiver<T>;

}  // namespace zarvo_core::channel
