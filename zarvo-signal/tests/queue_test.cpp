/*
 * Exercises the bounded queue that make_queue returns as a copyable sender and a single receiver
 * on a given executor. The tests check that messages come out in order up to capacity and that a
 * refused try_send or send hands the message back as its error. They also check that the receiver
 * drains what is queued after the last sender goes, and only then reports closed. Other tests
 * cover waiting senders being released when the receiver goes, and wait_ready losing nothing when
 * a race cancels it. Coroutines run on a four-thread pool through co_spawn with use_future, and
 * the pool is joined in TearDown.
 */
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "zarvo_signal/queue.hpp"

namespace {

namespace asio = boost::asio;
using zarvo_signal::make_queue;
using zarvo_signal::QueueReceiver;
using zarvo_signal::QueueSender;

// Filling exactly this many messages is what makes the next try_send fail or the next send wait.
constexpr std::size_t kCapacity = 32;

// Runs a coroutine to its end on a pool of threads and returns its result.
template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> task) {
  // get() blocks the test thread until the coroutine has finished on the pool, and rethrows any
  // exception it ended with.
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

class QueueTest : public ::testing::Test {
 protected:
  // join blocks until all work posted to the pool has run, so detached coroutines have finished
  // before the fixture is destroyed.
  void TearDown() override { pool_.join(); }
  asio::thread_pool pool_{4};
};

TEST_F(QueueTest, HoldsCapacityMessagesInOrderAndRefusesOneMore) {
  auto [tx, rx] = make_queue<std::string>(pool_.get_executor(), kCapacity);
  for (std::size_t i = 0; i < kCapacity; ++i) {
    ASSERT_TRUE(tx.try_send(std::to_string(i)).has_value()) << i;
  }
  // With all 32 slots taken, try_send does not wait; the refused string comes back in the error,
  // as the next check shows.
  auto refused = tx.try_send("one too many");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "one too many");
  for (std::size_t i = 0; i < kCapacity; ++i) {
    EXPECT_EQ(rx.try_receive(), std::to_string(i));
  }
  // An empty queue whose sender is still alive yields nullopt from try_receive and is not closed.
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_FALSE(rx.closed());
}

TEST_F(QueueTest, ReceiverDrainsQueuedMessagesAfterTheLastSenderIsGone) {
  auto [tx, rx] = make_queue<std::string>(pool_.get_executor(), kCapacity);
  // A second sender handle; the queue may end only once every copy is gone, which the check below
  // relies on.
  auto copy = std::make_optional(tx);
  for (std::size_t i = 0; i < kCapacity; ++i) {  // full: the end must wait behind them
    ASSERT_TRUE(tx.try_send(std::to_string(i)).has_value());
  }
  { auto last = std::move(tx); }
  EXPECT_EQ(rx.try_receive(), "0");
  EXPECT_FALSE(rx.closed()) << "a copy of the sender is still alive";
  copy.reset();
  // After taking "0", 31 messages remain, "1" through "31"; receive must yield all of them before
  // the nullopt that ends the loop.
  auto drained = run(pool_, [](QueueReceiver<std::string> r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto m = co_await r.receive()) {
      got.push_back(*m);
    }
    EXPECT_TRUE(r.closed());
    // A receive after the end yields nullopt again instead of waiting.
    auto after = co_await r.receive();
    EXPECT_EQ(after, std::nullopt);
    co_return got;
  }(std::move(rx)));
  ASSERT_EQ(drained.size(), kCapacity - 1);
  EXPECT_EQ(drained.front(), "1");
  EXPECT_EQ(drained.back(), std::to_string(kCapacity - 1));
}

TEST_F(QueueTest, SendWaitsForRoomAndCompletesWhenOneIsTaken) {
  auto [tx, rx] = make_queue<std::string>(pool_.get_executor(), kCapacity);
  for (std::size_t i = 0; i < kCapacity; ++i) {
    ASSERT_TRUE(tx.try_send("filler").has_value());
  }
  // send is a coroutine that waits for room; with the queue full its future is still pending after
  // 50 ms.
  auto waiting = asio::co_spawn(pool_, tx.send("late"), asio::use_future);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(rx.try_receive(), "filler");
  // Taking one "filler" frees a slot, so the waiting send succeeds and "late" lands behind the 31
  // remaining fillers.
  EXPECT_TRUE(waiting.get().has_value());
  for (std::size_t i = 1; i < kCapacity; ++i) {
    EXPECT_EQ(rx.try_receive(), "filler");
  }
  EXPECT_EQ(rx.try_receive(), "late");
}

TEST_F(QueueTest, SendsFailAndGiveTheMessageBackOnceTheReceiverIsGone) {
  auto [tx, rx] = make_queue<std::string>(pool_.get_executor(), kCapacity);
  for (std::size_t i = 0; i < kCapacity; ++i) {
    ASSERT_TRUE(tx.try_send("filler").has_value());
  }
  auto waiting = asio::co_spawn(pool_, tx.send("blocked"), asio::use_future);
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  { auto gone = std::move(rx); }
  auto blocked = waiting.get();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "blocked");
  // Once the receiver is gone, send fails at once instead of waiting, and try_send fails too.
  auto later = run(pool_, tx.send("later"));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), "later");
  EXPECT_EQ(tx.try_send("try").error(), "try");
}

TEST_F(QueueTest, ManyProducersOnManyThreadsLoseNothingAndKeepEachOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  // Four coroutines each send 2000 messages "id:i" through a queue of 32, so they keep waiting for
  // room across pool threads.
  auto [tx, rx] = make_queue<std::string>(pool_.get_executor(), kCapacity);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        pool_,
        [](QueueSender<std::string> out, int id) -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            auto sent = co_await out.send(std::to_string(id) + ":" + std::to_string(i));
            EXPECT_TRUE(sent.has_value());
          }
        }(tx, p),
        asio::detached);
  }
  { auto dropped = std::move(tx); }  // the producers hold the only copies now
  // The receive loop ends only after all four producer copies are gone; for "2:17", id 2 must
  // expect 17, and next_of[2] becomes 18.
  auto next = run(pool_, [](QueueReceiver<std::string> in) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next_of(kProducers, 0);
    while (auto m = co_await in.receive()) {
      const auto colon = m->find(':');
      const int id = std::stoi(m->substr(0, colon));
      EXPECT_EQ(std::stoi(m->substr(colon + 1)), next_of[id]) << "producer " << id;
      next_of[id] = std::stoi(m->substr(colon + 1)) + 1;
    }
    co_return next_of;
  }(std::move(rx)));
  // Every producer reaching 2000 means all 8000 messages arrived and none was lost.
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}

TEST_F(QueueTest, ReceiverLeavingWhileManySendersWaitReleasesThemAll) {
  // Capacity 1 with message 0 queued, so all 50 sends below have to wait.
  auto [tx, rx] = make_queue<int>(pool_.get_executor(), 1);
  std::vector<std::future<std::expected<void, int>>> waits;
  ASSERT_TRUE(tx.try_send(0).has_value());
  for (int i = 1; i <= 50; ++i) {
    waits.push_back(asio::co_spawn(pool_, tx.send(i), asio::use_future));
  }
  EXPECT_EQ(rx.try_receive(), 0);
  // The pause lets the waiting sends start, and lets one of them take the slot freed by receiving
  // 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { auto gone = std::move(rx); }
  int delivered = 0;
  for (auto& w : waits) {
    auto r = w.get();  // must not hang
    delivered += r.has_value() ? 1 : 0;
  }
  EXPECT_LE(delivered, 2);  // at most the one that took the freed slot (plus one racing it)
}

TEST_F(QueueTest, WaitReadyLosesNothingWhenItLosesARace) {
  constexpr int kRounds = 300;
  auto [tx, rx] = make_queue<int>(pool_.get_executor(), kCapacity);
  // The two sides of `||` must complete on one strand: Asio's parallel group
  // cancels the loser from the winner's thread.
  auto strand = asio::make_strand(pool_);
  // The receiver is bound by reference, so rx is still used after the coroutine; the sender is
  // copied into the frame.
  auto got = asio::co_spawn(strand, [](QueueSender<int> out, QueueReceiver<int>& in) -> asio::awaitable<std::vector<int>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<int> taken;
    asio::steady_timer due{co_await asio::this_coro::executor};
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(out.try_send(i).has_value());
      // A time point of min() leaves the timer already expired, so both sides can complete at
      // once.
      due.expires_at(asio::steady_timer::time_point::min());  // both sides of the race are ready at once
      // Whichever side loses is cancelled; a cancelled wait_ready must not consume message i,
      // which the try_receive loop then takes. as_tuple delivers the timer's error code as a value
      // instead of throwing.
      co_await (in.wait_ready() || due.async_wait(asio::as_tuple(asio::use_awaitable)));
      while (auto m = in.try_receive()) {
        taken.push_back(*m);
      }
    }
    co_return taken;
  }(tx, rx), asio::use_future).get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  }
  { auto gone = std::move(tx); }
  // With no sender left and nothing queued, closed() still reads false until a wait has seen the
  // end; wait_ready then completes and closed() turns true.
  EXPECT_FALSE(rx.closed());
  run(pool_, rx.wait_ready());
  EXPECT_TRUE(rx.closed()) << "the end of the queue is ready too";
}

}  // namespace
