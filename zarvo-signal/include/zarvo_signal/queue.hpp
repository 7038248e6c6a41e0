#pragma once
// A bounded queue between coroutines on any threads, over Asio's
// concurrent_channel, with the ends a connection needs:
//   - QueueSender<T> may be copied; once every copy is gone the receiver takes
//     what is still queued and then sees the queue closed;
//   - QueueReceiver<T> is the single receiving end; once it is gone every
//     send (waiting or new) fails and gives its message back.
// Both ends must be dropped before the io_context they were made on.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zarvo_signal {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {

template <class T>
struct QueueShared {
  // An empty optional sent without error marks "every sender is gone".
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

  QueueShared(const boost::asio::any_io_executor& ex, std::size_t capacity) : channel(ex, capacity) {}

  // Guards receiver_gone together with the start of every send, so that no
  // send can start waiting after the receiver has left.
  std::mutex mutex;
  bool receiver_gone = false;
  Channel channel;
};

// Shared by every copy of one queue's sender; its end is the end of sending.
template <class T>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<QueueShared<T>> s) : shared(std::move(s)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() {
    std::lock_guard lock{shared->mutex};
    if (shared->receiver_gone) {
      return;
    }
    if (!shared->channel.try_send(boost::system::error_code{}, std::optional<T>{})) {
      // Full: the marker waits behind the queued messages.
      shared->channel.async_send(boost::system::error_code{}, std::optional<T>{}, boost::asio::detached);
    }
  }
  std::shared_ptr<QueueShared<T>> shared;
};

inline constexpr auto nothrow_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace detail

template <class T>
class QueueSender {
 public:
  // A sender of no queue (as is a moved-from one): every send fails.
  QueueSender() = default;

  // Queues the message, waiting while the queue is full. Fails, giving the
  // message back, once the receiving end is gone (or when this wait is cancelled).
  boost::asio::awaitable<std::expected<void, T>> send(T message) const {
    auto token = token_;  // keeps the queue open while this send waits
    if (!token) {
      co_return std::unexpected(std::move(message));
    }
    auto& shared = *token->shared;
    std::optional<T> item{std::move(message)};
    {
      std::lock_guard lock{shared.mutex};
      if (shared.receiver_gone) {
        co_return std::unexpected(std::move(*item));
      }
      if (shared.channel.try_send(boost::system::error_code{}, std::move(item))) {
        co_return std::expected<void, T>{};
      }
    }
    T copy = *item;  // given back if the wait ends without delivery
    auto [ec] = co_await boost::asio::async_initiate<decltype(detail::nothrow_awaitable),
                                                     void(boost::system::error_code)>(
        [&shared, &item](auto handler) {
          std::unique_lock lock{shared.mutex};
          if (shared.receiver_gone) {
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler, shared.channel.get_executor());
            boost::asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code{boost::asio::experimental::error::channel_closed});
            });
            return;
          }
          shared.channel.async_send(boost::system::error_code{}, std::move(item), std::move(handler));
        },
        detail::nothrow_awaitable);
    if (ec) {
      co_return std::unexpected(std::move(copy));
    }
    co_return std::expected<void, T>{};
  }

  // Queues the message only if there is room now. Fails, giving it back, when
  // the queue is full or the receiving end is gone.
  std::expected<void, T> try_send(T message) const {
    if (!token_) {
      return std::unexpected(std::move(message));
    }
    auto& shared = *token_->shared;
    std::optional<T> item{std::move(message)};
    std::lock_guard lock{shared.mutex};
    if (!shared.receiver_gone && shared.channel.try_send(boost::system::error_code{}, std::move(item))) {
      return {};
    }
    return std::unexpected(std::move(*item));
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(const boost::asio::any_io_executor&,
                                                                std::size_t);
  explicit QueueSender(std::shared_ptr<detail::SenderToken<T>> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::SenderToken<T>> token_;
};

template <class T>
class QueueReceiver {
 public:
  // A receiver of no queue (as is a moved-from one): closed.
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&& other) noexcept
      : shared_(std::move(other.shared_)), held_(std::move(other.held_)), ended_(other.ended_) {}
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      shared_ = std::move(other.shared_);
      held_ = std::move(other.held_);
      ended_ = other.ended_;
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { leave(); }

  // The next message, waiting for one; nothing once every sender is gone and
  // the queue is drained. A wait that is cancelled also gives nothing, but a
  // message that had already arrived when the wait was abandoned (as the
  // losing side of `||` may be) is lost with it: to select between this queue
  // and other sources, wait with wait_ready() and take with try_receive().
  boost::asio::awaitable<std::optional<T>> receive() {
    if (held_) {
      co_return std::exchange(held_, std::nullopt);
    }
    if (ended_ || !shared_) {
      co_return std::nullopt;
    }
    auto shared = shared_;
    auto got = co_await shared->channel.async_receive(detail::nothrow_awaitable);
    co_return take(std::get<0>(got), std::move(std::get<1>(got)));
  }

  // Waits until a message or the end of the queue is there, taking nothing:
  // a message that arrives is held for the next receive or try_receive, so a
  // cancelled wait never loses one.
  boost::asio::awaitable<void> wait_ready() {
    if (held_ || ended_ || !shared_) {
      co_return;
    }
    auto shared = shared_;
    auto got = co_await shared->channel.async_receive(detail::nothrow_awaitable);
    held_ = take(std::get<0>(got), std::move(std::get<1>(got)));
  }

  // A message already queued, without waiting; nothing when the queue is
  // empty or closed (closed() tells which).
  std::optional<T> try_receive() {
    if (held_) {
      return std::exchange(held_, std::nullopt);
    }
    if (ended_ || !shared_) {
      return std::nullopt;
    }
    std::optional<T> out;
    shared_->channel.try_receive(
        [&](boost::system::error_code ec, std::optional<T> item) { out = take(ec, std::move(item)); });
    return out;
  }

  // Leaves the queue now, as dropping the receiver does: senders fail from now on.
  void close() {
    leave();
    held_.reset();
    ended_ = true;
  }

  // True once the end of the queue has been received (or close() was called)
  // and no message is held.
  bool closed() const { return !held_ && (ended_ || !shared_); }

  // For a receiver that selects between several sources itself (parallel
  // group): the raw channel. A completion without error and without a value is
  // the end of the queue; pass such results through take().
  typename detail::QueueShared<T>::Channel& channel() { return shared_->channel; }
  std::optional<T> take(boost::system::error_code ec, std::optional<T> item) {
    if (!ec && !item) {
      ended_ = true;
    }
    return ec ? std::nullopt : std::move(item);
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(const boost::asio::any_io_executor&,
                                                                std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}

  void leave() {
    if (!shared_) {
      return;
    }
    {
      std::lock_guard lock{shared_->mutex};
      shared_->receiver_gone = true;
    }
    shared_->channel.cancel();  // fails every send that is waiting for room
    shared_.reset();
  }

  std::shared_ptr<detail::QueueShared<T>> shared_;
  std::optional<T> held_;  // taken from the channel by wait_ready, not yet handed out
  bool ended_ = false;
};

// A queue with room for `capacity` messages whose waits complete on `ex`
// unless the waiting coroutine runs elsewhere.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(const boost::asio::any_io_executor& ex,
                                                       std::size_t capacity) {
  auto shared = std::make_shared<detail::QueueShared<T>>(ex, capacity);
  auto token = std::make_shared<detail::SenderToken<T>>(shared);
  return {QueueSender<T>{std::move(token)}, QueueReceiver<T>{std::move(shared)}};
}

}  // namespace zarvo_signal
