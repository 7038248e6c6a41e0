// The engine's handlers without sockets or ffmpeg: signaling messages from
// unknown viewers, service errors, the welcome's refusal, the bounded
// signaling send (mended fault 1), the encoder rate re-sync after a rejoin
// (mended fault 2), the manual clock, and the Engine handle's thread and drop.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "manual_clock.hpp"
#include "zarvo_rtc/engine/handle.hpp"
#include "zarvo_rtc/engine/join.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_rtc/engine/signaling.hpp"

#include "test_runtime.hpp"

namespace {

using namespace zarvo_rtc::engine;
using namespace std::chrono_literals;
using zarvo_core::id::PeerId;
using zarvo_core::protocol::ClientMsg;
using zarvo_core::protocol::ServerMsg;
namespace abr = zarvo_rtc::abr;

using zarvo_rtc::engine::testing::drain;
using zarvo_rtc::engine::testing::Runtime;

// A Session on the runtime's executor, joined to an engine context whose event sender comes from a
// fresh EventChannel; the viewing end stays in view_, so drain(*view_) lists exactly what a
// handler emitted and nothing else.
class Handlers : public ::testing::Test {
 protected:
  // runtime_ is declared before session_, so members are built in that order and its executor
  // exists when session_ takes it; moving runtime_ below session_ would hand session_ the executor
  // of a Runtime not yet constructed.
  Handlers() : session_(runtime_.executor(), zarvo_media::probe::MediaProbe{}) {
    auto [events, view] = EventChannel::create();
    view_.emplace(std::move(view));
    // The receivers that make_engine_ctx returns are kept in rx_ for the fixture's lifetime; no
    // test here reads them.
    auto [ctx, rx] = ctx::make_engine_ctx(std::move(events));
    ctx_ = std::move(ctx);
    rx_.emplace(std::move(rx));
  }

  // Runs handle_server_msg to completion on the runtime, with now read once from abr::Clock at the
  // call. The coroutine lambda captures nothing and takes everything as parameters: parameters
  // live in the coroutine frame, while captures would live in the lambda object, a temporary gone
  // before the awaitable runs.
  void handle(ServerMsg message) {
    runtime_.run([](Session& s, ServerMsg m, const ctx::EngineCtx& c,
                    abr::Clock::time_point now) -> boost::asio::awaitable<void> {
      co_await signaling::handle_server_msg(s, std::move(m), c, now);
    }(session_, std::move(message), ctx_, abr::Clock::now()));
  }

  Runtime runtime_;
  Session session_;
  ctx::EngineCtx ctx_;
  std::optional<ctx::EngineReceivers> rx_;
  std::optional<EventReceiver> view_;
};

// In Live, an answer and a candidate naming an id with no peer leave state and peers as they were
// and emit no event at all.
TEST_F(Handlers, AnswerAndIceFromUnknownViewersChangeNothingAndEmitNothing) {
  session_.state = SessionState::Live;
  handle(ServerMsg::Answer{PeerId("nobody"), "v=0\r\n"});
  handle(ServerMsg::Ice{PeerId("nobody"), "candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0});
  EXPECT_TRUE(drain(*view_).empty());
  EXPECT_TRUE(session_.peers.empty());
  EXPECT_EQ(session_.state, SessionState::Live);
}

// Of the four messages only two emit: the error becomes a Fault with its text unchanged, the offer
// one notice; Media and Chat from the same id add nothing, which the size of 2 pins.
TEST_F(Handlers, AServiceErrorIsAFaultWithItsMessageAndAnOfferIsIgnored) {
  handle(ServerMsg::Error{"bad signaling json: expected value at line 1 column 1"});
  handle(ServerMsg::Offer{PeerId("p2"), "v=0"});
  handle(ServerMsg::Media{PeerId("p2"), {}});
  handle(ServerMsg::Chat{PeerId("p2"), "n", "hi"});
  const auto events = drain(*view_);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0], EngineEvent(EngineEvent::Fault{"bad signaling json: expected value at line 1 column 1"}));
  EXPECT_EQ(events[1], EngineEvent(EngineEvent::Notice{"ignored offer (host-only)"}));
}

// An unknown id still gives ViewerLeft followed by ViewerCount{0}, in that order.
TEST_F(Handlers, APeerLeftForAnUnknownIdStillReportsTheDepartureAndTheCount) {
  handle(ServerMsg::PeerLeft{PeerId("p9")});
  const auto events = drain(*view_);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0], EngineEvent(EngineEvent::ViewerLeft{PeerId("p9")}));
  EXPECT_EQ(events[1], EngineEvent(EngineEvent::ViewerCount{0}));
}

// A Guest role is refused with this exact text; no peer id is taken, the state stays Starting and
// no event is emitted.
TEST_F(Handlers, AGuestWelcomeIsRefusedAndChangesNothing) {
  session_.state = SessionState::Starting;
  ServerMsg::Welcome welcome{PeerId("p1"), zarvo_core::id::RoomCode::generate(), zarvo_core::id::Role::Guest, {}, {}};
  auto refused = runtime_.run(join::handle_welcome(session_, welcome, ctx_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()), "signaling assigned Guest; desktop publishes as host");
  EXPECT_FALSE(session_.peer_id);
  EXPECT_EQ(session_.state, SessionState::Starting);
  EXPECT_TRUE(drain(*view_).empty());
}

// The first welcome in Starting emits ice stun, Published{5, room} with the session's epoch and
// ViewerCount{0}; the second, now in Live, repeats ice stun and the count but not Published.
TEST_F(Handlers, AWelcomeInStartingPublishesOnceAndALaterOneDoesNot) {
  session_.state = SessionState::Starting;
  session_.epoch = 5;
  const auto room = zarvo_core::id::RoomCode::generate();
  ServerMsg::Welcome welcome{PeerId("p1"), room, zarvo_core::id::Role::Host, {}, {}};
  ASSERT_TRUE(runtime_.run(join::handle_welcome(session_, welcome, ctx_)).has_value());
  ASSERT_TRUE(runtime_.run(join::handle_welcome(session_, welcome, ctx_)).has_value());
  const auto events = drain(*view_);
  const std::vector<EngineEvent> expected{EngineEvent::Notice{"ice stun"}, EngineEvent::Published{5, room},
                                          EngineEvent::ViewerCount{0}, EngineEvent::Notice{"ice stun"},
                                          EngineEvent::ViewerCount{0}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(session_.state, SessionState::Live);
  EXPECT_EQ(session_.peer_id, PeerId("p1"));
}

// to_string gives only the label of the variant, while full_text adds the inner error after it; so
// prefixing full_text with the label once more yields the label twice, and this test holds that
// exact text.
TEST_F(Handlers, TheFullTextOfASetFailureCarriesThePrefixTwice) {
  const Error set(Error::SetRemoteAnswer{zarvo_rtc::Error(zarvo_rtc::Error::Stack{"no"})});
  EXPECT_EQ(to_string(set), "set remote answer");
  EXPECT_EQ("set remote answer: " + full_text(set), "set remote answer: set remote answer: no");
}

// --- mended fault 1: no signaling send holds the loop past its bound ---

TEST_F(Handlers, ASendToAQueueNobodyReadsGivesUpAtItsBoundAndCountsTheConnectionLost) {
  // The queue is filled to QUEUE_CAPACITY while rx stays bound in this scope, so the channel is
  // full but open and the next send has to wait; dropping rx instead gives the closed case tested
  // below.
  auto [tx, rx] = zarvo_core::channel::BoundedChannel<ClientMsg>::create(zarvo_signal::QUEUE_CAPACITY);
  for (std::size_t i = 0; i < zarvo_signal::QUEUE_CAPACITY; ++i) ASSERT_TRUE(tx.try_send(ClientMsg::Bye{}).has_value());
  // service_rx is installed as the connection's receiving half so the test can see that giving up
  // removes both halves.
  auto [service_tx, service_rx] = zarvo_core::channel::BoundedChannel<ServerMsg>::create(zarvo_signal::QUEUE_CAPACITY);
  session_.signaling.tx = std::move(tx);
  session_.signaling.rx.emplace(std::move(service_rx));
  // With a 150 ms bound the send waits at least that long, then reports success, marks the
  // connection lost and resets tx and rx; the 2 s ceiling shows it does not wait much longer.
  session_.signal_send_timeout = 150ms;
  const auto start = std::chrono::steady_clock::now();
  auto sent = runtime_.run(session_.send(ClientMsg::Chat{"hello"}));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(sent.has_value()) << "the message is lost with the connection, as without one";
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(session_.signaling.lost);
  EXPECT_FALSE(session_.signaling.tx) << "the connection is dropped, both halves";
  EXPECT_FALSE(session_.signaling.rx);
  // The next send finds no connection and returns at once.
  auto next = runtime_.run(session_.send(ClientMsg::Chat{"again"}));
  // With no tx left the send returns success at once, as when there never was a connection.
  EXPECT_TRUE(next.has_value());
}

// end_session with a full queue and a 10 s send bound still returns in under 1 s, in Idle with tx
// gone, so the teardown does not wait on a full queue for the bound.
TEST_F(Handlers, TheTeardownNeverWaitsForAFullQueue) {
  auto [tx, rx] = zarvo_core::channel::BoundedChannel<ClientMsg>::create(zarvo_signal::QUEUE_CAPACITY);
  for (std::size_t i = 0; i < zarvo_signal::QUEUE_CAPACITY; ++i) ASSERT_TRUE(tx.try_send(ClientMsg::Chat{"x"}).has_value());
  session_.signaling.tx = std::move(tx);
  session_.signal_send_timeout = 10s;
  session_.state = SessionState::Live;
  const auto start = std::chrono::steady_clock::now();
  runtime_.run(end_session(session_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(session_.state, SessionState::Idle);
  EXPECT_FALSE(session_.signaling.tx);
}

// Dropping rx at the end of its block closes the channel: the send fails with "signaling closed"
// and, unlike a stalled queue, does not mark the connection lost.
TEST_F(Handlers, AClosedQueueIsSignalingClosed) {
  auto [tx, rx] = zarvo_core::channel::BoundedChannel<ClientMsg>::create(zarvo_signal::QUEUE_CAPACITY);
  session_.signaling.tx = std::move(tx);
  { auto gone = std::move(rx); }
  auto sent = runtime_.run(session_.send(ClientMsg::Bye{}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(to_string(sent.error()), "signaling closed");
  EXPECT_FALSE(session_.signaling.lost);
}

// --- mended fault 2: after a rejoin the encoder follows the reset target ---

TEST_F(Handlers, DroppingTheViewersRetargetsAnEncoderLeftAtALoweredRate) {
  // The target is 7000 under a cap of 10000 with one viewer at 7000, and starting is set, meaning
  // an encoder start at 7000 is in progress when the viewers are dropped.
  session_.state = SessionState::Reconnecting;
  session_.abr = zarvo_rtc::abr::Abr(10000);
  session_.abr.target_kbps = 7000;
  session_.abr.last_change = abr::Clock::now();
  session_.abr.viewers[PeerId("p2")] = 7000;
  session_.kbps = 7000;
  session_.pipeline_kbps = 7000;
  session_.starting = true;  // a start (at 7000) is under way
  // Expected: a notice of the move 7000 → 10000, Bitrate{10000, 10000}, then ViewerCount{0}. kbps
  // becomes 10000, but since a start is in progress the new rate waits in pending_kbps; viewers
  // are cleared and last_change is reset.
  runtime_.run(join::drop_viewers_and_reset_bitrate(session_, ctx_));
  const auto events = drain(*view_);
  const std::vector<EngineEvent> expected{EngineEvent::Notice{"abr 7000 → 10000 kbps (cap 10000)"},
                                          EngineEvent::Bitrate{10000, 10000}, EngineEvent::ViewerCount{0}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(session_.kbps, 10000U);
  EXPECT_EQ(session_.pending_kbps, 10000U) << "applied when the start under way is reported";
  EXPECT_TRUE(session_.abr.viewers.empty());
  EXPECT_FALSE(session_.abr.last_change);
}

// Without a start in progress, the same drop from 7000 emits only ViewerCount{0}: no notice and no
// Bitrate, though kbps and the target both go back to 10000.
TEST_F(Handlers, DroppingTheViewersWithoutAnEncoderOnlyResetsTheTarget) {
  session_.state = SessionState::Reconnecting;
  session_.abr = zarvo_rtc::abr::Abr(10000);
  session_.abr.target_kbps = 7000;
  session_.kbps = 7000;
  session_.pipeline_kbps = 7000;
  runtime_.run(join::drop_viewers_and_reset_bitrate(session_, ctx_));
  EXPECT_EQ(drain(*view_), std::vector<EngineEvent>{EngineEvent::ViewerCount{0}});
  EXPECT_EQ(session_.kbps, 10000U);
  EXPECT_EQ(session_.abr.target_kbps, 10000U);
}

// The encoder already runs at the cap of 10000, so the deferred 7000 no longer applies: it is
// cleared and only the count is emitted.
TEST_F(Handlers, DroppingTheViewersAtTheStartedRateDropsAStaleDeferredChange) {
  session_.state = SessionState::Live;
  session_.abr = zarvo_rtc::abr::Abr(10000);
  session_.pipeline_kbps = 10000;
  session_.starting = true;
  session_.pending_kbps = 7000;
  runtime_.run(join::drop_viewers_and_reset_bitrate(session_, ctx_));
  EXPECT_EQ(drain(*view_), std::vector<EngineEvent>{EngineEvent::ViewerCount{0}});
  EXPECT_FALSE(session_.pending_kbps);
}

// --- the manual clock ---

TEST(ManualClockTest, ASleepEndsWhenAdvancedPastItsDeadlineAndPromptlyWhenCancelled) {
  Runtime runtime;
  auto clock = std::make_shared<zarvo_rtc::engine::testing::ManualClock>();
  auto deadline = clock->now() + 5s;
  auto sleeping = boost::asio::co_spawn(runtime.executor(), clock->sleep_until(deadline), boost::asio::use_future);
  ASSERT_TRUE(clock->wait_for_sleeper(2s));
  clock->advance(4s);
  EXPECT_EQ(sleeping.wait_for(50ms), std::future_status::timeout);
  clock->advance(1s);
  EXPECT_EQ(sleeping.wait_for(2s), std::future_status::ready);
  sleeping.get();
  EXPECT_FALSE(clock->earliest_sleeper());
}

// --- the Engine handle ---

bool engine_thread_exists() {
  // Each entry under /proc/self/task is a thread of this process, and its comm file holds the
  // thread's name; "zarvo-rtc" is 9 characters, short enough for Linux's 15-character name limit
  // to keep it whole.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "zarvo-rtc") return true;
  }
  return false;
}

// Default options apart from a default-constructed MediaProbe.
EngineOptions quiet_options() {
  EngineOptions options;
  options.probe = zarvo_media::probe::MediaProbe{};
  return options;
}

// Polls up to 500 times 5 ms, about 2.5 s, skipping events until one is a Notice.
TEST(EngineHandle, StartsTheNamedThreadAndAnIdleDropReturnsAtOnce) {
  std::chrono::steady_clock::duration took{};
  {
    auto [engine, commands, events] = Engine::start(quiet_options());
    EXPECT_TRUE(engine_thread_exists());
    bool noticed = false;
    for (int i = 0; i < 500 && !noticed; ++i) {
      if (auto e = events.try_receive()) noticed = std::holds_alternative<EngineEvent::Notice>(*e);
      else std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(noticed) << "the probe notice";
    const auto start = std::chrono::steady_clock::now();
    { auto gone = std::move(engine); }
    took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(commands.send(EngineCommand::Stop{})) << "the engine is gone: commands are discarded";
  }
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(engine_thread_exists());
}

// A clock whose now() blocks the loop once armed: a teardown that is slow.
class StallingClock final : public EngineClock {
 public:
  time_point now() const override {
    if (armed.exchange(false)) std::this_thread::sleep_for(3500ms);
    return abr::Clock::now();
  }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    co_await steady_engine_clock()->sleep_until(deadline);
  }
  mutable std::atomic<bool> armed{false};
};

// Armed at 200 ms, the Stop makes the loop stall in now(); the drop begins about 100 ms into the
// 3.5 s stall and must give up after roughly 2 s (1.9 s to 3 s), leaving about 1.4 s of stall,
// which the 3 s sleep outlasts before the thread check.
TEST(EngineHandle, ADropWaitsAtMostTwoSecondsForASlowEngine) {
  auto clock = std::make_shared<StallingClock>();
  auto options = quiet_options();
  options.clock = clock;
  auto [engine, commands, events] = Engine::start(std::move(options));
  std::this_thread::sleep_for(200ms);
  clock->armed = true;
  (void)commands.send(EngineCommand::Stop{});  // the next pass stalls in now()
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  { auto gone = std::move(engine); }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
  // Let the engine finish before the test's channels go.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(engine_thread_exists());
}

}  // namespace
