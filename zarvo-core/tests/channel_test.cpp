#include "zarvo_core/channel.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using zarvo_core::channel::TryReceiveError;
using zarvo_core::channel::UnboundedChannel;
using namespace std::chrono_literals;

// Runs `body` as a coroutine on a fresh io_context, run by `threads` threads
// until it runs out of work, and rethrows what the coroutine threw.
template <class F>
void run_coroutine(F body, int threads = 1) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    pool.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (auto& t : pool) {
    t.join();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

class ThreadedSenders : public ::testing::TestWithParam<int> {};

// The receiver's io_context is run by one thread, or by a pool as in the engine.
INSTANTIATE_TEST_SUITE_P(IoThreads, ThreadedSenders, ::testing::Values(1, 4));

TEST_P(ThreadedSenders, ThreadsSendWhileReceiverAwaitsAndCloseEndsTheReceive) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 5000;
  auto [tx, rx] = UnboundedChannel<std::pair<int, int>>::create();

  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, sender = tx] {
      for (int i = 0; i < kPerSender; ++i) {
        EXPECT_TRUE(sender.send({s, i}));
        if (i % 1000 == 0) {
          std::this_thread::sleep_for(1ms);  // let the receiver park now and then
        }
      }
    });
  }
  tx = {};  // only the threads' copies keep the channel open now

  std::map<int, std::vector<int>> got;
  bool ended = false;
  run_coroutine([&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.receive()) {
      got[v->first].push_back(v->second);
    }
    ended = true;
  }, GetParam());
  for (auto& t : threads) {
    t.join();
  }

  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSenders));
  for (const auto& [sender, seq] : got) {
    ASSERT_EQ(seq.size(), static_cast<std::size_t>(kPerSender)) << "sender " << sender;
    for (int i = 0; i < kPerSender; ++i) {
      ASSERT_EQ(seq[i], i) << "sender " << sender << " out of order";
    }
  }
}

TEST(UnboundedChannel, TryReceiveTellsEmptyFromClosedAndDrainsBeforeClosing) {
  auto [tx, rx] = UnboundedChannel<std::string>::create();
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
  EXPECT_FALSE(rx.ready());

  tx.send("a");
  tx.send("b");
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_receive().value(), "a");

  tx = {};  // last sender gone while "b" is still queued
  EXPECT_EQ(rx.try_receive().value(), "b");
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
  EXPECT_TRUE(rx.ready());
}

TEST(UnboundedChannel, ChannelStaysOpenUntilTheLastSenderCopyIsGone) {
  auto [tx, rx] = UnboundedChannel<int>::create();
  std::optional<UnboundedChannel<int>::Sender> copy{tx};
  UnboundedChannel<int>::Sender assigned;
  assigned = tx;
  tx = {};
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
  copy.reset();
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
  EXPECT_TRUE(assigned.send(7));
  assigned = UnboundedChannel<int>::Sender{};
  EXPECT_EQ(rx.try_receive().value(), 7);
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
}

TEST(UnboundedChannel, LastSenderGoneWakesAParkedReceiver) {
  auto [tx, rx] = UnboundedChannel<int>::create();
  std::optional<int> got = 1;
  std::thread closer([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    sender = {};
  });
  run_coroutine([&]() -> asio::awaitable<void> { got = co_await rx.receive(); });
  closer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(UnboundedChannel, SendsAfterTheReceiverIsGoneAreDroppedAndReleased) {
  auto [tx, rx] = UnboundedChannel<std::shared_ptr<int>>::create();
  auto queued = std::make_shared<int>(1);
  std::weak_ptr<int> queued_watch = queued;
  ASSERT_TRUE(tx.send(std::move(queued)));

  { auto gone = std::move(rx); }
  EXPECT_TRUE(queued_watch.expired()) << "queued value outlived the receiver";

  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> late_watch = late;
  EXPECT_FALSE(tx.send(std::move(late)));
  EXPECT_TRUE(late_watch.expired()) << "dropped send kept its value";

  UnboundedChannel<int>::Sender detached;
  EXPECT_FALSE(detached.send(1));
}

TEST(UnboundedChannel, ReceiverMoveAssignmentReleasesTheOldChannel) {
  auto [tx1, rx1] = UnboundedChannel<int>::create();
  auto [tx2, rx2] = UnboundedChannel<int>::create();
  tx1.send(1);
  tx2.send(2);
  rx1 = std::move(rx2);
  EXPECT_FALSE(tx1.send(3)) << "the replaced receiver is gone";
  EXPECT_EQ(rx1.try_receive().value(), 2);
}

// A wait that loses a race (here against a timer in an awaitable-operator
// select) must leave the value in the channel.
TEST(UnboundedChannel, CancelledWaitsConsumeNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = UnboundedChannel<int>::create();
  auto [tx2, rx2] = UnboundedChannel<int>::create();
  std::thread late_sender;
  run_coroutine([&]() -> asio::awaitable<void> {
    asio::steady_timer short_timer(co_await asio::this_coro::executor, 10ms);
    auto first = co_await (rx.receive() || short_timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u) << "timer should win on an empty channel";

    // A value sent after the cancelled receive is still there for the next one.
    tx.send(5);
    EXPECT_EQ(co_await rx.receive(), 5);

    // Both channels ready: a select of non-consuming waits takes nothing.
    tx.send(10);
    tx2.send(20);
    co_await (rx.wait_ready() || rx2.wait_ready());
    EXPECT_EQ(rx.try_receive().value(), 10);
    EXPECT_EQ(rx2.try_receive().value(), 20);

    // A parked wait woken from another thread while the select cancels it.
    late_sender = std::thread([sender = tx2] {
      std::this_thread::sleep_for(5ms);
      sender.send(30);
    });
    asio::steady_timer race(co_await asio::this_coro::executor, 5ms);
    co_await (rx2.wait_ready() || race.async_wait(asio::use_awaitable));
  });
  late_sender.join();
  EXPECT_EQ(rx2.try_receive().value(), 30);
}

// Tearing down the io_context with a receive still parked destroys the
// coroutine, and with it the receiver; a sender alive on another thread then
// sees a gone receiver instead of touching a dead timer.
TEST(UnboundedChannel, ContextDestroyedWhileReceiverIsParked) {
  auto [tx, rx] = UnboundedChannel<int>::create();
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [r = std::move(rx)]() mutable -> asio::awaitable<void> {
          (void)co_await r.receive();
        },
        asio::detached);
    io.run_for(20ms);
  }
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
