/*
 * Tests both channel kinds. Shared rules run as typed tests over the unbounded and the bounded
 * channel; then come the bounded channel's room, waiting and timed sends and cancellation, and
 * then blocking sends from plain threads. A channel is made as a sender and receiver pair. Sender
 * copies keep it open, and the receiver sees a close only after the last copy is gone and the
 * queue is drained. Dropping the receiver makes later sends fail and destroys the queued values.
 * Receives run as Asio coroutines, while sends come from coroutines, plain threads or both.
 */
#include "zarvo_core/channel.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using zarvo_core::channel::BoundedChannel;
using zarvo_core::channel::BoundedReceiver;
using zarvo_core::channel::BoundedSender;
using zarvo_core::channel::TryReceiveError;
using zarvo_core::channel::UnboundedChannel;
using namespace std::chrono_literals;

// Runs `body` as a coroutine on a fresh io_context, run by `threads` threads
// until it runs out of work, and rethrows what the coroutine threw.
template <class F>
void run_coroutine(F body, int threads = 1) {
  asio::io_context io;
  std::exception_ptr failure;
  // The completion handler keeps the coroutine's exception, null on a normal end, so it is
  // rethrown only after every runner thread has joined.
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  // The calling thread is itself a runner, so threads = 4 starts three extra threads and threads =
  // 1 starts none.
  for (int i = 1; i < threads; ++i) {
    pool.emplace_back([&io] { io.run(); });
  }
  // run returns once no work is left, which here means the coroutine has ended; a coroutine that
  // never finishes keeps it running.
  io.run();
  for (auto& t : pool) {
    t.join();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// ---- what both kinds promise -------------------------------------------------

// Each kind as the shared tests use it: make a channel, and put a value on it
// from any thread (a bounded channel made here has room for a few values).
struct Unbounded {
  template <class T>
  static auto create() {
    return UnboundedChannel<T>::create();
  }
  template <class S, class V>
  static bool put(const S& tx, V value) {
    // The unbounded send reports success as a plain bool.
    return tx.send(std::move(value));
  }
};

struct Bounded {
  template <class T>
  static auto create() {
    // Capacity 4 is far below the volumes the stress tests push, so bounded puts block often and
    // the waiting path gets exercised.
    return BoundedChannel<T>::create(4);
  }
  template <class S, class V>
  static bool put(const S& tx, V value) {
    // Only a delivered value counts; a refused value comes back in the error and is dropped here.
    return tx.send_blocking(std::move(value)).has_value();
  }
};

struct KindNames {
  template <class K>
  static std::string GetName(int) {
    // Gives the typed instances readable names in test output instead of an index.
    return std::is_same_v<K, Unbounded> ? "Unbounded" : "Bounded";
  }
};

template <class K>
class AnyChannel : public ::testing::Test {};
using Kinds = ::testing::Types<Unbounded, Bounded>;
TYPED_TEST_SUITE(AnyChannel, Kinds, KindNames);

TYPED_TEST(AnyChannel, ThreadsSendWhileReceiverAwaitsAndCloseEndsTheReceive) {
  constexpr int SENDERS = 4;
  constexpr int PER_SENDER = 5000;
  // The receiver's io_context is run by one thread, or by a pool as in the engine.
  for (const int io_threads : {1, 4}) {
    SCOPED_TRACE(io_threads);
    // Each value carries its sender's index and a sequence number, so per-sender order can be
    // checked at the end.
    auto [tx, rx] = TypeParam::template create<std::pair<int, int>>();

    std::vector<std::thread> threads;
    for (int s = 0; s < SENDERS; ++s) {
      threads.emplace_back([s, sender = tx] {
        for (int i = 0; i < PER_SENDER; ++i) {
          EXPECT_TRUE(TypeParam::put(sender, std::pair{s, i}));
          if (i % 1000 == 0) {
            std::this_thread::sleep_for(1ms);  // let the receiver park now and then
          }
        }
      });
    }
    // Without this the receive loop would never see a close, so the coroutine, and run_coroutine
    // with it, would never finish.
    tx = {};  // only the threads' copies keep the channel open now

    std::map<int, std::vector<int>> got;
    bool ended = false;
    run_coroutine(
        [&]() -> asio::awaitable<void> {
          // receive yields an empty optional only once every sender copy is gone and nothing is
          // queued, and that ends the loop.
          while (auto v = co_await rx.receive()) {
            got[v->first].push_back(v->second);
          }
          ended = true;
        },
        io_threads);
    // The loop ended only after all sender copies went away, so the threads have finished sending
    // and the join just reaps them.
    for (auto& t : threads) {
      t.join();
    }

    EXPECT_TRUE(ended);
    // Order is checked only within each sender; values of different senders may interleave in any
    // way.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(SENDERS));
    for (const auto& [sender, seq] : got) {
      ASSERT_EQ(seq.size(), static_cast<std::size_t>(PER_SENDER)) << "sender " << sender;
      for (int i = 0; i < PER_SENDER; ++i) {
        ASSERT_EQ(seq[i], i) << "sender " << sender << " out of order";
      }
    }
  }
}

TYPED_TEST(AnyChannel, TryReceiveTellsEmptyFromClosedAndDrainsBeforeClosing) {
  auto [tx, rx] = TypeParam::template create<std::string>();
  // On an open, empty channel try_receive reports Empty and ready is false.
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
  EXPECT_FALSE(rx.ready());

  ASSERT_TRUE(TypeParam::put(tx, "a"));
  ASSERT_TRUE(TypeParam::put(tx, "b"));
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_receive().value(), "a");

  tx = {};  // last sender gone while "b" is still queued
  // After the last sender goes, what is queued still comes out first; only then does try_receive
  // report Closed.
  EXPECT_EQ(rx.try_receive().value(), "b");
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
  // ready is also true once the channel is closed, since a receive would complete at once with
  // nothing.
  EXPECT_TRUE(rx.ready());
}

TYPED_TEST(AnyChannel, ChannelStaysOpenUntilTheLastSenderCopyIsGone) {
  auto [tx, rx] = TypeParam::template create<int>();
  using Sender = std::remove_cvref_t<decltype(tx)>;
  // Three handles now share the channel: the original, a copy-constructed one and a copy-assigned
  // one.
  std::optional<Sender> copy{tx};
  Sender assigned;
  assigned = tx;
  tx = {};
  // Dropping the original, and then the copy, still leaves the channel open, so the result is
  // Empty, not Closed.
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
  copy.reset();
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
  EXPECT_TRUE(TypeParam::put(assigned, 7));
  // Assigning an empty sender drops the last handle; the queued 7 still comes out before Closed.
  assigned = Sender{};
  EXPECT_EQ(rx.try_receive().value(), 7);
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
}

TYPED_TEST(AnyChannel, LastSenderGoneWakesAParkedReceiver) {
  auto [tx, rx] = TypeParam::template create<int>();
  // Starting at 1 means that a nullopt afterwards proves the receive really completed with no
  // value.
  std::optional<int> got = 1;
  std::thread closer([sender = std::move(tx)]() mutable {
    // The delay lets the receive park first, so the close has to wake a waiting receiver rather
    // than be seen at once.
    std::this_thread::sleep_for(20ms);
    sender = {};
  });
  run_coroutine([&]() -> asio::awaitable<void> { got = co_await rx.receive(); });
  closer.join();
  EXPECT_EQ(got, std::nullopt);
}

TYPED_TEST(AnyChannel, QueuedValuesAreReleasedWithTheReceiverAndLaterSendsFail) {
  auto [tx, rx] = TypeParam::template create<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  std::weak_ptr<int> queued_watch = queued;
  ASSERT_TRUE(TypeParam::put(tx, std::move(queued)));

  { auto gone = std::move(rx); }
  EXPECT_TRUE(queued_watch.expired()) << "queued value outlived the receiver";

  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> late_watch = late;
  // A send after the receiver is gone fails, and the weak_ptr check shows it did not keep the
  // value alive.
  EXPECT_FALSE(TypeParam::put(tx, std::move(late)));
  EXPECT_TRUE(late_watch.expired()) << "a failed send kept its value";

  // A default-constructed sender belongs to no channel, so a put on it fails.
  std::remove_cvref_t<decltype(tx)> detached;
  EXPECT_FALSE(TypeParam::put(detached, std::make_shared<int>(3)));
}

TYPED_TEST(AnyChannel, ReceiverMoveAssignmentReleasesTheOldChannel) {
  auto [tx1, rx1] = TypeParam::template create<int>();
  auto [tx2, rx2] = TypeParam::template create<int>();
  ASSERT_TRUE(TypeParam::put(tx1, 1));
  ASSERT_TRUE(TypeParam::put(tx2, 2));
  // The move assignment destroys rx1's old receiver, which closes that channel to tx1, and rx1
  // then owns the second channel.
  rx1 = std::move(rx2);
  EXPECT_FALSE(TypeParam::put(tx1, 3)) << "the replaced receiver is gone";
  EXPECT_EQ(rx1.try_receive().value(), 2);
  EXPECT_EQ(rx2.try_receive().error(), TryReceiveError::Closed) << "a moved-from receiver is closed";
}

// A wait that loses a race (here against a timer in an awaitable-operator
// select) must leave the value in the channel.
TYPED_TEST(AnyChannel, CancelledWaitsConsumeNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = TypeParam::template create<int>();
  auto [tx2, rx2] = TypeParam::template create<int>();
  std::thread late_sender;
  run_coroutine([&]() -> asio::awaitable<void> {
    asio::steady_timer short_timer(co_await asio::this_coro::executor, 10ms);
    // Nothing is queued, so the 10 ms timer wins and || cancels the receive; index 1 is the
    // timer's alternative.
    auto first = co_await (rx.receive() || short_timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u) << "timer should win on an empty channel";

    // A value sent after the cancelled receive is still there for the next one.
    EXPECT_TRUE(TypeParam::put(tx, 5));
    EXPECT_EQ(co_await rx.receive(), 5);

    // Both channels ready: a select of non-consuming waits takes nothing.
    EXPECT_TRUE(TypeParam::put(tx, 10));
    EXPECT_TRUE(TypeParam::put(tx2, 20));
    // Both waits may be complete when the winner is picked; whichever wins, neither consumes
    // anything, so both values are still there.
    co_await (rx.wait_ready() || rx2.wait_ready());
    EXPECT_EQ(rx.try_receive().value(), 10);
    EXPECT_EQ(rx2.try_receive().value(), 20);

    // A parked wait woken from another thread while the select cancels it.
    late_sender = std::thread([sender = tx2] {
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(TypeParam::put(sender, 30));
    });
    // The send and the timer are both due after 5 ms, so the value may land just as the select
    // cancels the losing wait.
    asio::steady_timer race(co_await asio::this_coro::executor, 5ms);
    co_await (rx2.wait_ready() || race.async_wait(asio::use_awaitable));
  });
  // The sender thread is joined after the coroutine ends, and 30 must be queued whichever side
  // won.
  late_sender.join();
  EXPECT_EQ(rx2.try_receive().value(), 30);
}

// Tearing down the io_context with a receive still parked destroys the
// coroutine, and with it the receiver; a sender alive on another thread then
// sees a gone receiver instead of touching a dead timer.
TYPED_TEST(AnyChannel, ContextDestroyedWhileReceiverIsParked) {
  auto [tx, rx] = TypeParam::template create<int>();
  {
    asio::io_context io;
    // The receiver is moved into the coroutine, so the coroutine frame owns it.
    asio::co_spawn(
        io,
        [r = std::move(rx)]() mutable -> asio::awaitable<void> {
          (void)co_await r.receive();
        },
        asio::detached);
    // run_for stops after 20 ms with the receive still parked; leaving the block destroys the
    // context and, with it, the coroutine and the receiver.
    io.run_for(20ms);
  }
  // The sender then finds the receiver gone, and the put fails.
  EXPECT_FALSE(TypeParam::put(tx, 1));
}

// ---- the bounded channel's room --------------------------------------------

constexpr std::size_t CAPACITY = 32;

// Runs a coroutine to its end on a pool of threads and returns its result.
template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> task) {
  // use_future makes get block until the coroutine ends on the pool, and get rethrows whatever the
  // coroutine threw.
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

class BoundedChannelTest : public ::testing::Test {
 protected:
  // Joining waits for outstanding pool work, detached coroutines included, before the fixture is
  // destroyed.
  void TearDown() override { pool_.join(); }
  asio::thread_pool pool_{4};
};

TEST_F(BoundedChannelTest, HoldsCapacityValuesInOrderAndRefusesOneMore) {
  auto [tx, rx] = BoundedChannel<std::string>::create(CAPACITY);
  for (std::size_t i = 0; i < CAPACITY; ++i) {
    ASSERT_TRUE(tx.try_send(std::to_string(i)).has_value()) << i;
  }
  // try_send on a full channel does not wait; the refused value comes back in the error.
  auto refused = tx.try_send("one too many");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "one too many");
  for (std::size_t i = 0; i < CAPACITY; ++i) {
    EXPECT_EQ(rx.try_receive().value(), std::to_string(i));
  }
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
}

TEST_F(BoundedChannelTest, ReceiverDrainsAFullChannelAfterTheLastSenderIsGone) {
  auto [tx, rx] = BoundedChannel<std::string>::create(CAPACITY);
  auto copy = std::make_optional(tx);
  for (std::size_t i = 0; i < CAPACITY; ++i) {  // full: the close must wait behind them
    ASSERT_TRUE(tx.try_send(std::to_string(i)).has_value());
  }
  { auto last = std::move(tx); }
  EXPECT_EQ(rx.try_receive().value(), "0");
  // Taking "0" freed a slot and the copy fills it, so 32 values are queued again: "1" to "31" and
  // then the copy's value.
  ASSERT_TRUE(copy->try_send("from the copy").has_value()) << "a copy of the sender is still alive";
  copy.reset();
  // The receiver is moved into the coroutine, which drains the channel until the close.
  auto drained = run(pool_, [](BoundedReceiver<std::string> r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto m = co_await r.receive()) {
      got.push_back(*m);
    }
    // After the close, both try_receive and a further receive keep reporting it.
    EXPECT_EQ(r.try_receive().error(), TryReceiveError::Closed);
    auto after = co_await r.receive();
    EXPECT_EQ(after, std::nullopt);
    co_return got;
  }(std::move(rx)));
  ASSERT_EQ(drained.size(), CAPACITY);
  // Of the 32 drained values, "1" is first, "31" sits at index 30 and the copy's value is last.
  EXPECT_EQ(drained.front(), "1");
  EXPECT_EQ(drained[CAPACITY - 2], std::to_string(CAPACITY - 1));
  EXPECT_EQ(drained.back(), "from the copy");
}

TEST_F(BoundedChannelTest, SendWaitsForRoomAndCompletesWhenOneIsTaken) {
  auto [tx, rx] = BoundedChannel<std::string>::create(CAPACITY);
  for (std::size_t i = 0; i < CAPACITY; ++i) {
    ASSERT_TRUE(tx.try_send("filler").has_value());
  }
  // tx.send returns an awaitable that runs on the pool and parks, because the channel is full.
  auto waiting = asio::co_spawn(pool_, tx.send("late"), asio::use_future);
  { auto gone = std::move(tx); }  // the waiting send keeps the channel open by itself
  // Still pending after 50 ms shows that the send is waiting for room.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(rx.try_receive().value(), "filler");
  // Taking one value made room, so the parked send completes with success.
  EXPECT_TRUE(waiting.get().has_value());
  for (std::size_t i = 1; i < CAPACITY; ++i) {
    EXPECT_EQ(rx.try_receive().value(), "filler");
  }
  // "late" comes after the 31 remaining fillers; with the only sender gone, the channel then
  // reports Closed.
  EXPECT_EQ(rx.try_receive().value(), "late");
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
}

TEST_F(BoundedChannelTest, SendUntilGivesTheValueBackWhenTheChannelStaysFullPastTheDeadline) {
  auto [tx, rx] = BoundedChannel<std::string>::create(CAPACITY);
  for (std::size_t i = 0; i < CAPACITY; ++i) {
    ASSERT_TRUE(tx.try_send("filler").has_value());
  }
  const auto start = std::chrono::steady_clock::now();
  // The deadline is 100 ms ahead and nothing is received meanwhile, so the send has to give up.
  auto refused = run(pool_, tx.send_until("late", start + 100ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error, zarvo_core::channel::SendError::TimedOut);
  EXPECT_EQ(refused.error().value, "late");
  // The wait must reach the deadline, yet end well before 2 s.
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 2s);
  // try_receive's result converts to false on Empty, which stops the count.
  std::size_t queued = 0;
  while (rx.try_receive()) ++queued;
  EXPECT_EQ(queued, CAPACITY) << "nothing was queued by the refused send";
}

TEST_F(BoundedChannelTest, SendUntilCompletesWhenRoomComesBeforeTheDeadlineAndFailsClosedWithoutReceiver) {
  auto [tx, rx] = BoundedChannel<std::string>::create(CAPACITY);
  for (std::size_t i = 0; i < CAPACITY; ++i) {
    ASSERT_TRUE(tx.try_send("filler").has_value());
  }
  // The 10 s deadline is far off, so the deadline plays no part in this test.
  auto waiting = asio::co_spawn(pool_, tx.send_until("late", std::chrono::steady_clock::now() + 10s), asio::use_future);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // Taking one value before the deadline lets the waiting send complete.
  EXPECT_EQ(rx.try_receive().value(), "filler");
  EXPECT_TRUE(waiting.get().has_value());
  { auto gone = std::move(rx); }
  // With the receiver gone, the send fails with Closed, not TimedOut.
  auto closed = run(pool_, tx.send_until("after", std::chrono::steady_clock::now() + 10s));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().error, zarvo_core::channel::SendError::Closed);
}

TEST_F(BoundedChannelTest, EverySendFailsAndGivesTheValueBackOnceTheReceiverIsGone) {
  auto [tx, rx] = BoundedChannel<std::string>::create(CAPACITY);
  for (std::size_t i = 0; i < CAPACITY; ++i) {
    ASSERT_TRUE(tx.try_send("filler").has_value());
  }
  auto waiting = asio::co_spawn(pool_, tx.send("blocked"), asio::use_future);
  // send_blocking runs on its own thread through std::async, and parks that thread while the
  // channel is full.
  auto blocking = std::async(std::launch::async, [&tx = tx] { return tx.send_blocking("blocking"); });
  // Both the coroutine send and the blocking send are parked before the receiver leaves.
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(blocking.wait_for(1ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  // Destroying the receiver releases both sends, each failing and handing its value back.
  EXPECT_EQ(waiting.get().error(), "blocked");
  EXPECT_EQ(blocking.get().error(), "blocking");
  // Sends started afterwards, in every form, fail and give their value back, and so does a send on
  // a default sender.
  EXPECT_EQ(run(pool_, tx.send("later")).error(), "later");
  EXPECT_EQ(tx.send_blocking("later, blocking").error(), "later, blocking");
  EXPECT_EQ(tx.try_send("try").error(), "try");
  BoundedSender<std::string> detached;
  EXPECT_EQ(run(pool_, detached.send("nowhere")).error(), "nowhere");
}

// A send that loses a select has queued nothing and gives its value back.
TEST_F(BoundedChannelTest, ACancelledSendQueuesNothing) {
  // Capacity 1, filled at once, so the send below has to wait.
  auto [tx, rx] = BoundedChannel<int>::create(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  // The send runs on a strand, so the cancellation posted to the same strand cannot run in the
  // middle of one of its steps.
  auto strand = asio::make_strand(pool_);
  asio::cancellation_signal cancel;
  // The cancellation slot is bound to the completion token, so emitting on the signal cancels the
  // parked send.
  auto waiting = asio::co_spawn(strand, tx.send(2), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // The terminal cancellation ends the send with its value back, and only the first value is
  // queued.
  EXPECT_EQ(waiting.get().error(), 2);
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty) << "the cancelled send's value was queued";
}

TEST_F(BoundedChannelTest, ManyProducersOnManyThreadsLoseNothingAndKeepEachOrder) {
  constexpr int PRODUCERS = 4;
  constexpr int EACH = 2000;
  auto [tx, rx] = BoundedChannel<std::string>::create(CAPACITY);
  for (int p = 0; p < PRODUCERS; ++p) {
    asio::co_spawn(
        pool_,
        [](BoundedSender<std::string> out, int id) -> asio::awaitable<void> {
          for (int i = 0; i < EACH; ++i) {
            auto sent = co_await out.send(std::to_string(id) + ":" + std::to_string(i));
            EXPECT_TRUE(sent.has_value());
          }
        }(tx, p),
        asio::detached);
  }
  { auto dropped = std::move(tx); }  // the producers hold the only copies now
  // The receiver tracks the next expected number for each producer; a gap or a reordering fails
  // the check.
  auto next = run(pool_, [](BoundedReceiver<std::string> in) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next_of(PRODUCERS, 0);
    while (auto m = co_await in.receive()) {
      const auto colon = m->find(':');
      const int id = std::stoi(m->substr(0, colon));
      EXPECT_EQ(std::stoi(m->substr(colon + 1)), next_of[id]) << "producer " << id;
      next_of[id] = std::stoi(m->substr(colon + 1)) + 1;
    }
    co_return next_of;
  }(std::move(rx)));
  // Every producer's next number reaching EACH means that all 2000 of its values arrived, in
  // order.
  EXPECT_EQ(next, std::vector<int>(PRODUCERS, EACH));
}

TEST_F(BoundedChannelTest, ReceiverLeavingWhileManySendersWaitReleasesThemAll) {
  auto [tx, rx] = BoundedChannel<int>::create(1);
  std::vector<std::future<std::expected<void, int>>> waits;
  ASSERT_TRUE(tx.try_send(0).has_value());
  // Fifty coroutine sends wait on the full one-slot channel.
  for (int i = 1; i <= 50; ++i) {
    waits.push_back(asio::co_spawn(pool_, tx.send(i), asio::use_future));
  }
  // Five more wait in send_blocking, each on its own thread.
  for (int i = 51; i <= 55; ++i) {
    waits.push_back(std::async(std::launch::async, [&tx = tx, i] { return tx.send_blocking(i); }));
  }
  // Taking 0 frees one slot, so at most one waiter can succeed.
  EXPECT_EQ(rx.try_receive().value(), 0);
  // The pause lets the waiters park before the receiver goes.
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  int delivered = 0;
  for (auto& w : waits) {
    auto r = w.get();  // must not hang
    delivered += r.has_value() ? 1 : 0;
  }
  // Every other waiter must have failed when the receiver went.
  EXPECT_LE(delivered, 1) << "more sends succeeded than there was room for";
}

TEST_F(BoundedChannelTest, WaitReadyLosesNothingWhenItLosesARace) {
  constexpr int ROUNDS = 300;
  auto [tx, rx] = BoundedChannel<int>::create(CAPACITY);
  // The two sides of `||` complete on one strand: Asio's parallel group
  // cancels the loser from the winner's thread.
  auto strand = asio::make_strand(pool_);
  // The receiver is taken by reference, so it stays with the test after the coroutine ends, while
  // the sender copy lives in the coroutine frame.
  auto got = asio::co_spawn(strand, [](BoundedSender<int> out, BoundedReceiver<int>& in) -> asio::awaitable<std::vector<int>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<int> taken;
    asio::steady_timer due{co_await asio::this_coro::executor};
    for (int i = 0; i < ROUNDS; ++i) {
      EXPECT_TRUE(out.try_send(i).has_value());
      // time_point::min has already passed, so the timer and the ready channel complete in the
      // same round.
      due.expires_at(asio::steady_timer::time_point::min());  // both sides of the race are ready at once
      co_await (in.wait_ready() || due.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Whichever side won, draining afterwards must find the value that wait_ready left in place.
      while (auto m = in.try_receive()) {
        taken.push_back(*m);
      }
    }
    co_return taken;
  }(tx, rx), asio::use_future).get();
  // Each round's value was taken exactly once, and in order.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(ROUNDS));
  for (int i = 0; i < ROUNDS; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  }
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed) << "the close is ready at once";
  // wait_ready on a closed channel completes instead of hanging.
  run(pool_, rx.wait_ready());
}

// ---- blocking sends from plain threads (the audio reader's way) --------------

// A plain thread sends and blocks while the channel is full; the receiver
// lives on an io_context run by another thread.
class BlockingSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One thread runs io_ for the whole test, and receives are posted to it.
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Dropping the work guard lets run return once no work is left, so the join can finish.
    work_.reset();
    runner_.join();
  }
  std::optional<int> receive(BoundedReceiver<int>& r) {
    // Runs one receive on io_ and blocks the test thread on its future.
    return asio::co_spawn(io_, [&]() -> asio::awaitable<std::optional<int>> { co_return co_await r.receive(); },
                          asio::use_future)
        .get();
  }

  asio::io_context io_;
  // The guard keeps io_.run from returning while no receive is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread runner_;
};

TEST_F(BlockingSendTest, WaitsForRoomAndTheCloseFollowsTheQueuedValues) {
  auto [sender, receiver] = BoundedChannel<int>::create(4);
  std::atomic<int> sent{0};
  // The producer owns the only sender and stops at the first failed send.
  std::thread producer([&, s = std::move(sender)]() mutable {
    for (int i = 0; i < 6; ++i) {
      if (!s.send_blocking(i)) return;
      ++sent;
    }
  });  // the sender is dropped when the thread ends
  // Four fit; the fifth waits for room.
  for (int i = 0; i < 2500 && sent < 4; ++i) std::this_thread::sleep_for(2ms);
  // After waiting up to 5 s for four sends, another 50 ms gives a wrongly completed fifth send
  // time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 4);
  std::vector<int> got;
  while (auto v = receive(receiver)) got.push_back(*v);
  producer.join();
  // The fifth and sixth values, which were blocked, follow once the receives make room, and the
  // close comes after them.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::Closed);
}

TEST_F(BlockingSendTest, FailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = BoundedChannel<int>::create(1);
  ASSERT_TRUE(sender.send_blocking(1));
  // The leaver thread destroys the receiver after 50 ms, while the send below is blocked.
  std::thread leaver([r = std::move(receiver)]() mutable {
    std::this_thread::sleep_for(50ms);
    BoundedReceiver<int> gone = std::move(r);
  });
  // The blocked send fails with its value once the receiver is destroyed, and the next send fails
  // too.
  EXPECT_EQ(sender.send_blocking(2).error(), 2) << "a send waiting for room gives up when the receiver leaves";
  EXPECT_EQ(sender.send_blocking(3).error(), 3);
  leaver.join();
}

// The receiver dies with its io_context while busy with something else: the
// blocked thread must learn of it even though nothing runs on that context
// any more.
TEST(BlockingSend, ReceiverDestroyedWithItsContextReleasesABlockedSender) {
  auto [sender, receiver] = BoundedChannel<int>::create(1);
  ASSERT_TRUE(sender.send_blocking(1));
  // This send blocks on the full channel, on its own thread.
  auto blocked = std::async(std::launch::async, [s = std::move(sender)] { return s.send_blocking(2); });
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [r = std::move(receiver)]() mutable -> asio::awaitable<void> {
          // A timer set to time_point::max never fires, so the coroutine keeps the receiver while
          // it is parked on something else.
          asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
          co_await never.async_wait(asio::use_awaitable);
        },
        asio::detached);
    io.run_for(20ms);
    ASSERT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
  }
  // Leaving the block destroyed the context, the coroutine and the receiver; the blocked send must
  // then return within 5 s with its value.
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "the blocked send hangs";
  EXPECT_EQ(blocked.get().error(), 2);
}

}  // namespace
