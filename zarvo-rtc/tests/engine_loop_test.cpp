// run_engine through its channels against the stand-in signaling service,
// with short signaling limits and the manual clock: the go-live road, the
// clamps, Stop, the rejoin back-off, refused and stale joins, the viewers'
// answers, candidates and departures, and the loss of the connection.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_run_harness.hpp"
#include "gst_receiver.hpp"
#include "zarvo_test/signal_service.hpp"

namespace {

using namespace zarvo_rtc::engine;
using namespace zarvo_rtc::engine::testing;
using namespace std::chrono_literals;
using zarvo_core::protocol::ClientMsg;
using zarvo_core::protocol::ServerMsg;
using zarvo_test::ServiceFaults;
using zarvo_test::SignalService;

// Each test runs without audio and with its own manual clock, so timers the engine parks on move
// only when the test advances the clock.
class EngineLoop : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZARVO_NO_AUDIO", "1", 1); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

ServiceFaults never_welcome() {
  ServiceFaults f;
  f.never_welcome = true;
  return f;
}
ServiceFaults assign_guest() {
  ServiceFaults f;
  f.assign_guest = true;
  return f;
}
ServiceFaults error_before_welcome(std::string message) {
  ServiceFaults f;
  f.error_before_welcome = std::move(message);
  return f;
}
// close_after stays unset unless given; the lost-connection test below passes 2.
ServiceFaults slow_welcome(std::chrono::milliseconds delay, std::optional<std::size_t> close_after = std::nullopt) {
  ServiceFaults f;
  f.welcome_delay = delay;
  f.close_after = close_after;
  return f;
}

// The exact notice text the engine emits when it dials the service for a room, used to find each
// join and rejoin.
std::string connecting(const SignalService& service, const zarvo_core::id::RoomCode& room) {
  return "connecting " + service.url() + " room " + to_string(room);
}

// The engine runs in the test's process: its sockets are this process's.
// Sets the send buffer of each socket here that is connected to `port` on
// loopback to `bytes`; returns how many there were.
std::size_t set_send_buffer_of_clients_of(std::uint16_t port, int bytes) {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    struct stat st{};
    if (fd == own || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    std::uint16_t peer_port = 0;
    if (peer.ss_family == AF_INET) peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6) peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    if (peer_port != port) continue;
    n += ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  }
  ::closedir(d);
  return n;
}

// The room's host as the service sees it.
std::optional<zarvo_test::Participant> host_of(const SignalService& service, const zarvo_core::id::RoomCode& room) {
  for (const auto& p : service.participants(to_string(room))) {
    if (p.role == zarvo_core::id::Role::Host) return p;
  }
  return std::nullopt;
}

// The probe notice must be event 0. After go-live: RoomReady with epoch 1, immediately the Bitrate
// at this go-live's rate of 3000, then connecting, ice stun and Published{1, room}, each searched
// from the previous index so the order is checked.
TEST_F(EngineLoop, GoLiveReportsInOrderIgnoresASecondGoLiveAndStopEndsWithTheOldEpoch) {
  SignalService service;
  EngineRun engine(test_options(clock_));
  ASSERT_TRUE(engine.find(notice_starting("media probe encoder=")));
  ASSERT_EQ(engine.find(notice_starting("media probe encoder=")), 0U) << "the probe notice comes first";

  engine.send(go_live(service.url()));
  const auto ready_at = engine.find(is<EngineEvent::RoomReady>());
  ASSERT_TRUE(ready_at);
  const auto ready = std::get<EngineEvent::RoomReady>(engine.at(*ready_at));
  EXPECT_EQ(ready.epoch, 1U);
  EXPECT_EQ(engine.at(*ready_at + 1), EngineEvent(EngineEvent::Bitrate{3000, 3000}));
  const auto connect_at = engine.find(notice(connecting(service, ready.room)), *ready_at);
  ASSERT_TRUE(connect_at);
  const auto ice_at = engine.find(notice("ice stun"), *connect_at);
  ASSERT_TRUE(ice_at);
  const auto published_at = engine.find(is<EngineEvent::Published>(), *ice_at);
  ASSERT_TRUE(published_at);
  EXPECT_EQ(engine.at(*published_at), EngineEvent(EngineEvent::Published{1, ready.room}));
  // The media announcement follows the accepted join.
  ASSERT_TRUE(service.wait_for([](const zarvo_test::ServiceLog& log) {
    for (const auto& r : log.received) {
      if (r.text.find("\"t\":\"media\"") != std::string::npos) return true;
    }
    return false;
  }));

  // A go-live at 9000 sent while live, then Stop: no RoomReady appears before Ended{1}, and
  // ViewerCount{0} is the event just before it.
  const std::size_t before = engine.count();
  engine.send(go_live(service.url(), 9000));
  engine.send(EngineCommand::Stop{});
  const auto ended_at = engine.find(is<EngineEvent::Ended>(), before);
  ASSERT_TRUE(ended_at);
  EXPECT_EQ(engine.at(*ended_at), EngineEvent(EngineEvent::Ended{1}));
  EXPECT_EQ(engine.at(*ended_at - 1), EngineEvent(EngineEvent::ViewerCount{0}));
  for (std::size_t i = before; i < *ended_at; ++i) {
    EXPECT_FALSE(std::holds_alternative<EngineEvent::RoomReady>(engine.at(i))) << "the second go-live was ignored";
  }
  // The bye reached the service.
  EXPECT_TRUE(service.wait_for([](const zarvo_test::ServiceLog& log) { return log.count_text("{\"t\":\"bye\"}") > 0; }));

  // After Ended{1} the next go-live reports epoch 3, not 2.
  engine.send(go_live(service.url()));
  auto again = engine.wait<EngineEvent::RoomReady>(*ended_at);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->epoch, 3U) << "two go-lives in a row differ by two";
}

// A request of 1000 is raised to 2500 and one of 80000 lowered to 50000. The second wait starts at
// the Ended index so the first Bitrate is not found again.
TEST_F(EngineLoop, GoLiveClampsTheBitrateBothWays) {
  SignalService service;
  EngineRun engine(test_options(clock_));
  engine.send(go_live(service.url(), 1000));
  auto low = engine.wait<EngineEvent::Bitrate>();
  ASSERT_TRUE(low);
  EXPECT_EQ(*low, (EngineEvent::Bitrate{2500, 2500}));
  engine.send(EngineCommand::Stop{});
  const auto ended = engine.find(is<EngineEvent::Ended>());
  ASSERT_TRUE(ended);
  engine.send(go_live(service.url(), 80000));
  auto high = engine.wait<EngineEvent::Bitrate>(*ended);
  ASSERT_TRUE(high);
  EXPECT_EQ(*high, (EngineEvent::Bitrate{50000, 50000}));
}

// Every join times out waiting for the welcome; the waits before rejoining are 4, 8, 16, 30 and
// again 30 s, doubling and then held at 30.
TEST_F(EngineLoop, FailedJoinsWaitFourEightSixteenThirtyAndThirtyOnTheEngineClock) {
  SignalService service;
  service.set_faults(never_welcome());
  EngineRun engine(test_options(clock_));
  engine.send(go_live(service.url()));
  auto ready = engine.wait<EngineEvent::RoomReady>();
  ASSERT_TRUE(ready);
  const std::string connect_text = connecting(service, ready->room);
  // The pipeline's report is a branch too: let it pass before the clock moves.
  ASSERT_TRUE(engine.find(notice_starting("encode started ")));
  std::size_t from = 0;
  for (const auto wait : {4s, 8s, 16s, 30s, 30s}) {
    const auto failed = engine.find(notice_starting("signaling not ready (protocol: timeout waiting for welcome from "), from);
    ASSERT_TRUE(failed) << "a join fails before the wait of " << wait.count() << " s";
    from = *failed + 1;
    // The loop parks on its timer: the whole back-off from now.
    std::optional<EngineClock::time_point> deadline;
    for (int i = 0; i < 200 && !deadline; ++i) {
      deadline = clock_->wait_for_sleeper(5s);
      // A parked deadline whose distance from now is not this round's wait belongs to an earlier
      // pass; it is dropped and polled again every 5 ms, up to 200 tries.
      if (deadline && *deadline - clock_->now() != wait) {
        deadline.reset();  // an earlier pass still parked; wait for the next
        std::this_thread::sleep_for(5ms);
      }
    }
    ASSERT_TRUE(deadline) << "no timer of " << wait.count() << " s";
    EXPECT_EQ(*deadline - clock_->now(), wait);
    // 1 s short of the deadline, plus 50 ms of real time for the loop to act, no connecting notice
    // may appear; the last second must bring it.
    clock_->advance(wait - 1s);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(engine.find(notice(connect_text), from, 0ms)) << "no rejoin before the back-off";
    clock_->advance(1s);
    const auto rejoin = engine.find(notice(connect_text), from);
    ASSERT_TRUE(rejoin) << "the rejoin after " << wait.count() << " s";
    from = *rejoin + 1;
  }
}

// The first failure parks a 4 s timer; 3 s later an ignored go-live wakes the loop, and the new
// deadline must again be 4 s from the advanced now rather than the 1 s that was left. The loop
// polls until earliest_sleeper differs from the first deadline.
TEST_F(EngineLoop, TheBackOffStartsAfreshWhenAnotherBranchFires) {
  SignalService service;
  service.set_faults(never_welcome());
  EngineRun engine(test_options(clock_));
  engine.send(go_live(service.url()));
  ASSERT_TRUE(engine.find(notice_starting("signaling not ready (")));
  auto first = clock_->wait_for_sleeper(5s);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first - clock_->now(), 4s);
  clock_->advance(3s);
  // A branch that fires without effect: a go-live while a session runs.
  const std::size_t before = engine.count();
  engine.send(go_live(service.url()));
  std::optional<EngineClock::time_point> next;
  for (int i = 0; i < 400; ++i) {
    next = clock_->earliest_sleeper();
    if (next && *next != *first) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(next);
  EXPECT_EQ(*next - clock_->now(), 4s) << "the whole back-off again, from now";
  EXPECT_EQ(engine.count(), before) << "the ignored go-live emits nothing";
}

// The refused welcome leads to the same 4 s back-off as a failed join, publishes nothing, and the
// service sees at least one connection closed.
TEST_F(EngineLoop, AGuestWelcomeIsRejectedAndRetriedAfterTheBackOff) {
  SignalService service;
  service.set_faults(assign_guest());
  EngineRun engine(test_options(clock_));
  engine.send(go_live(service.url()));
  ASSERT_TRUE(engine.find(notice("welcome rejected (signaling assigned Guest; desktop publishes as host); retrying")));
  auto deadline = clock_->wait_for_sleeper(5s);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline - clock_->now(), 4s);
  EXPECT_FALSE(engine.find(is<EngineEvent::Published>(), 0, 0ms));
  // The refused connection is closed.
  EXPECT_TRUE(service.wait_for([](const zarvo_test::ServiceLog& log) { return log.closed >= 1; }));
}

// The service's error text becomes the protocol reason inside the not-ready notice.
TEST_F(EngineLoop, AnErrorBeforeTheWelcomeIsAFailedJoin) {
  SignalService service;
  service.set_faults(error_before_welcome("room is full"));
  EngineRun engine(test_options(clock_));
  engine.send(go_live(service.url()));
  EXPECT_TRUE(engine.find(notice("signaling not ready (protocol: room is full); retrying")));
}

// A 3 s welcome timeout covers the 700 ms welcome, so the first join is still waiting when Stop
// arrives and Ended{1} is emitted. The next go-live gets epoch 3 and publishes it; the old
// connection's late welcome is dropped, the connection is closed and Published stays at one.
TEST_F(EngineLoop, StopDuringASlowWelcomeThenANewGoLiveDropsTheOldOutcomeAndClosesItsConnection) {
  SignalService service;
  service.set_faults(slow_welcome(700ms));
  auto options = test_options(clock_);
  options.signaling.welcome_timeout = 3s;
  EngineRun engine(std::move(options));
  engine.send(go_live(service.url()));
  ASSERT_TRUE(engine.wait<EngineEvent::RoomReady>());
  ASSERT_TRUE(service.wait_for([](const zarvo_test::ServiceLog& log) { return log.handshakes >= 1; }));
  engine.send(EngineCommand::Stop{});
  ASSERT_TRUE(engine.find(equals(EngineEvent::Ended{1})));
  service.set_faults({});
  const std::size_t before = engine.count();
  engine.send(go_live(service.url()));
  auto ready = engine.wait<EngineEvent::RoomReady>(before);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->epoch, 3U);
  auto published = engine.wait<EngineEvent::Published>(before);
  ASSERT_TRUE(published);
  EXPECT_EQ(*published, (EngineEvent::Published{3, ready->room}));
  // The first attempt's welcome arrives later, is dropped, and its connection closes.
  EXPECT_TRUE(service.wait_for([](const zarvo_test::ServiceLog& log) { return log.closed >= 1; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(engine.count(is<EngineEvent::Published>()), 1u) << "the stale welcome published nothing";
}

// The first join fails so the host parks on its 4 s timer while viewers a and b enter the room;
// after 4 s the rejoin's welcome lists both, each gets an offer with a video section and the count
// reaches 2 after ice stun. No Published follows, because the first join failed.
TEST_F(EngineLoop, AWelcomeListingTwoViewersGivesTwoOffersAndViewerCountTwo) {
  SignalService service;
  service.set_faults(never_welcome());
  EngineRun engine(test_options(clock_));
  engine.send(go_live(service.url()));
  auto ready = engine.wait<EngineEvent::RoomReady>();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(engine.find(notice_starting("signaling not ready (")));
  ASSERT_TRUE(clock_->wait_for_sleeper(5s));
  service.set_faults({});
  // Two viewers wait in the room while the host waits out its back-off.
  ScriptedViewer a(engine.io(), service.url(), ready->room, "a");
  ScriptedViewer b(engine.io(), service.url(), ready->room, "b");
  const std::size_t before = engine.count();
  clock_->advance(4s);
  auto offer_a = a.next<ServerMsg::Offer>();
  auto offer_b = b.next<ServerMsg::Offer>();
  ASSERT_TRUE(offer_a);
  ASSERT_TRUE(offer_b);
  EXPECT_NE(offer_a->sdp.find("m=video"), std::string::npos);
  const auto ice_at = engine.find(notice("ice stun"), before);
  ASSERT_TRUE(ice_at);
  const auto two = engine.find(equals(EngineEvent::ViewerCount{2}), *ice_at);
  ASSERT_TRUE(two);
  EXPECT_FALSE(engine.find(is<EngineEvent::Published>(), 0, 0ms)) << "a rejoin after a failed first join publishes nothing";
}

// An empty answer: the notice "viewer codec None" comes just before a single Fault carrying the
// prefix once. Leaving emits ViewerLeft with ViewerCount{0} at the next index, and 100 ms later
// there is still only one Fault.
TEST_F(EngineLoop, AnAnswerThatDoesNotParseIsOneFaultAndALeavingViewerIsReportedThenCounted) {
  SignalService service;
  EngineRun engine(test_options(clock_));
  engine.send(go_live(service.url()));
  auto published = engine.wait<EngineEvent::Published>();
  ASSERT_TRUE(published);
  const std::size_t before = engine.count();
  ScriptedViewer viewer(engine.io(), service.url(), published->room);
  auto offer = viewer.next<ServerMsg::Offer>();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(engine.find(equals(EngineEvent::ViewerCount{1}), before));
  const auto& host = offer->from;

  viewer.send(ClientMsg::Answer{host, ""});
  const auto fault_at = engine.find(is<EngineEvent::Fault>(), before);
  ASSERT_TRUE(fault_at);
  const auto& fault = std::get<EngineEvent::Fault>(engine.at(*fault_at));
  EXPECT_TRUE(fault.text.starts_with("set remote answer: ")) << fault.text;
  EXPECT_FALSE(fault.text.starts_with("set remote answer: set remote answer")) << "a parse failure has one prefix";
  EXPECT_EQ(engine.at(*fault_at - 1), EngineEvent(EngineEvent::Notice{"viewer codec None"}));

  const std::size_t mark = engine.count();
  const auto id = viewer.id();
  viewer.leave();
  const auto left_at = engine.find(equals(EngineEvent::ViewerLeft{id}), mark);
  ASSERT_TRUE(left_at);
  EXPECT_EQ(engine.at(*left_at + 1), EngineEvent(EngineEvent::ViewerCount{0}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(engine.count(is<EngineEvent::Fault>()), 1u);
}

TEST_F(EngineLoop, CandidatesBeforeTheAnswerAreAddedAfterItAndTheViewerConnects) {
  SignalService service;
  EngineRun engine(test_options(clock_));
  engine.send(go_live(service.url()));
  auto published = engine.wait<EngineEvent::Published>();
  ASSERT_TRUE(published);
  ScriptedViewer viewer(engine.io(), service.url(), published->room);
  auto offer = viewer.next<ServerMsg::Offer>();
  ASSERT_TRUE(offer);

  // The receiver reports candidates from its own thread, so they are collected under the mutex;
  // the extra 200 ms lets gathering add more before they are sent.
  zarvo_rtc::webrtc::testing::GstReceiver receiver;
  std::mutex mutex;
  std::vector<std::pair<unsigned, std::string>> candidates;
  receiver.on_candidate([&](unsigned mline, std::string c) {
    std::lock_guard lock(mutex);
    candidates.emplace_back(mline, std::move(c));
  });
  const std::string answer = receiver.answer(offer->sdp);
  ASSERT_FALSE(answer.empty());
  ASSERT_TRUE(zarvo_rtc::webrtc::testing::eventually([&] {
    std::lock_guard lock(mutex);
    return !candidates.empty();
  }));
  std::this_thread::sleep_for(200ms);  // the rest of the gathering
  {
    std::lock_guard lock(mutex);
    // Candidates go out before the answer, so the host has them before the viewer's answer is set,
    // and the viewer still has to reach connected.
    for (const auto& [mline, c] : candidates) {
      viewer.send(ClientMsg::Ice{offer->from, c, std::nullopt, static_cast<std::uint16_t>(mline)});
    }
  }
  viewer.send(ClientMsg::Answer{offer->from, answer});
  ASSERT_TRUE(engine.find(notice("viewer codec Some(\"H.264\")")));
  // The host's own candidates reach the viewer without a username fragment.
  std::atomic<bool> stop_relay{false};
  // The relay runs on its own thread because next() blocks up to 200 ms per try while the main
  // thread waits on the engine; 100 tries bound it to about 20 s, and stop_relay, set from the
  // main thread, is atomic.
  std::thread relay([&] {
    for (int i = 0; i < 100 && !stop_relay; ++i) {
      auto ice = viewer.next<ServerMsg::Ice>(200ms);
      if (!ice) continue;
      receiver.add_candidate(ice->sdp_mline_index.value_or(0), ice->candidate);
    }
  });
  EXPECT_TRUE(engine.find(
      [](const EngineEvent& e) {
        const auto* s = std::get_if<EngineEvent::PeerState>(&e);
        return s && s->state == "connected";
      },
      0, 20s));
  stop_relay = true;
  relay.join();
  EXPECT_FALSE(engine.find(is<EngineEvent::Fault>(), 0, 0ms));
  EXPECT_TRUE(zarvo_rtc::webrtc::testing::eventually([&] { return receiver.decoded_video_frames() > 0; }));
}

// The first connection is cut after two messages from the host; the faults are cleared after the
// first handshake so the rejoin meets a normal service. After the dropped notice the count of 0
// must come at the very next index, then connecting to the same room without the clock moving, ice
// stun and a second handshake, with still one Published.
TEST_F(EngineLoop, ALostConnectionRejoinsTheSameRoomAtOnceWithoutASecondPublished) {
  SignalService service;
  // The host's first connection ends after its hello and its media announcement.
  service.set_faults(slow_welcome(300ms, 2));
  EngineRun engine(test_options(clock_));
  engine.send(go_live(service.url()));
  auto ready = engine.wait<EngineEvent::RoomReady>();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(service.wait_for([](const zarvo_test::ServiceLog& log) { return log.handshakes >= 1; }));
  service.set_faults({});
  const auto published_at = engine.find(is<EngineEvent::Published>());
  ASSERT_TRUE(published_at);
  const auto dropped_at = engine.find(notice("signaling dropped; reconnecting same room"), *published_at);
  ASSERT_TRUE(dropped_at);
  // The count follows the notice (waiting for it: it may not have arrived yet).
  EXPECT_EQ(engine.find(equals(EngineEvent::ViewerCount{0}), *dropped_at), *dropped_at + 1);
  const auto rejoin_at = engine.find(notice(connecting(service, ready->room)), *dropped_at);
  ASSERT_TRUE(rejoin_at) << "an immediate rejoin of the same room, no clock advanced";
  ASSERT_TRUE(engine.find(notice("ice stun"), *rejoin_at));
  EXPECT_TRUE(service.wait_for([](const zarvo_test::ServiceLog& log) { return log.handshakes >= 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(engine.count(is<EngineEvent::Published>()), 1u);
}

// An error pushed on the live connection gives one Fault with exactly its text; a new viewer still
// gets an offer, and no dropped notice follows within 100 ms.
TEST_F(EngineLoop, AServiceErrorOnTheLiveConnectionIsOneFaultWithItsTextAndTheConnectionStays) {
  SignalService service;
  EngineRun engine(test_options(clock_));
  engine.send(go_live(service.url()));
  auto published = engine.wait<EngineEvent::Published>();
  ASSERT_TRUE(published);
  auto host = host_of(service, published->room);
  ASSERT_TRUE(host);
  ASSERT_TRUE(service.push(host->peer_id, R"({"t":"error","message":"room is closing"})"));
  const auto fault_at = engine.find(equals(EngineEvent::Fault{"room is closing"}));
  ASSERT_TRUE(fault_at);
  // Still on the same connection: a viewer who joins now gets an offer through it.
  ScriptedViewer viewer(engine.io(), service.url(), published->room);
  EXPECT_TRUE(viewer.next<ServerMsg::Offer>());
  EXPECT_FALSE(engine.find(notice("signaling dropped; reconnecting same room"), *fault_at, 100ms));
}

// The buffer is shrunk before any viewer joins, so the host's connection is the only match and the
// count must be 1.
TEST_F(EngineLoop, AServiceThatStopsReadingCostsTheConnectionNeverTheLoop) {
  SignalService service;
  EngineRun engine(test_options(clock_));
  engine.send(go_live(service.url()));
  auto published = engine.wait<EngineEvent::Published>();
  ASSERT_TRUE(published);
  // The host's connection is the one socket here connected to the service. Its
  // send buffer, left to the kernel, grows to megabytes on loopback: about two
  // thousand offers to fill, minutes of offers under AddressSanitizer. Set to a
  // few kilobytes, tens of offers fill it; what follows is the same.
  ASSERT_EQ(set_send_buffer_of_clients_of(service.port(), 4096), 1U);
  ScriptedViewer viewer(engine.io(), service.url(), published->room);
  ASSERT_TRUE(viewer.next<ServerMsg::Offer>());
  auto host = host_of(service, published->room);
  ASSERT_TRUE(host);
  ASSERT_TRUE(service.pause_reading(host->peer_id));

  // Every repeated peer_joined makes the host offer again, a few kilobytes
  // each, until the socket's buffers and then the connection's queue are full.
  const auto from = engine.count();
  std::optional<std::size_t> dropped;
  for (int i = 0; i < 6000 && !dropped; ++i) {
    ASSERT_TRUE(service.repeat_peer_joined(viewer.id().as_str()));
    dropped = engine.find(notice("signaling dropped; reconnecting same room"), from, 2ms);
  }
  ASSERT_TRUE(dropped) << "the host never gave up on a service that stopped reading";
  EXPECT_TRUE(engine.find(notice(connecting(service, published->room)), *dropped))
      << "the same room is joined again at once";

  // The loop is free: Stop ends the session while the old connection is still stuck.
  const auto stop_from = engine.count();
  engine.send(EngineCommand::Stop{});
  EXPECT_TRUE(engine.find(is<EngineEvent::Ended>(), stop_from, 5s));
}

// Closing the command senders must end the engine's loop within 5 s, with no Stop sent.
TEST_F(EngineLoop, TheLoopLeavesWhenEveryCommandSenderIsGone) {
  EngineRun engine(test_options(clock_));
  ASSERT_TRUE(engine.find(notice_starting("media probe encoder=")));
  engine.close_commands();
  EXPECT_TRUE(engine.finished(5s));
}

}  // namespace
