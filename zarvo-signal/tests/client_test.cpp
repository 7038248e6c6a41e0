// The signaling client against the stand-in service and misbehaving
// listeners, over real sockets on loopback.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "zarvo_test/signal_fixture.hpp"
#include "zarvo_test/signal_service.hpp"

namespace zarvo_signal_test {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using zarvo_core::channel::TryReceiveError;
using zarvo_core::id::PeerId;
using zarvo_core::id::Role;
using zarvo_signal::Error;
using zarvo_signal::SignalConnection;
using zarvo_test::Frame;
using zarvo_test::RawListener;
using zarvo_test::ServiceFaults;
using zarvo_test::ServiceLog;
using zarvo_test::ServiceOptions;
using zarvo_test::SignalService;

using Joined = std::expected<std::pair<SignalConnection, ServerMsg::Welcome>, Error>;

// What rx gives once the reader has ended and everything queued was taken.
const auto CLOSED = std::unexpected(TryReceiveError::Closed);

// Builds an Ice message to peer `to` with the two trailing optional fields empty, for tests that
// only match or count candidates; the first test's Ice fills them with "0" and 0.
ClientMsg ice_to(const std::string& to, const std::string& candidate) {
  return ClientMsg::Ice{PeerId{to}, candidate, std::nullopt, std::nullopt};
}

// Text of a ServerMsg for assertion messages, so a wrong variant shows what arrived instead.
std::string describe(const ServerMsg& m) { return zarvo_core::protocol::debug_string(m); }

// Faults made by a setter, and a service with them.
template <class Set>
ServiceFaults faults(Set set) {
  // Starts from default ServiceFaults, so each case sets only the fault it exercises.
  ServiceFaults f;
  set(f);
  return f;
}
// Default ServiceOptions carrying just the given faults.
ServiceOptions with(ServiceFaults f) {
  ServiceOptions o;
  o.faults = std::move(f);
  return o;
}

// ---------------------------------------------------------------------------
// An open connection

TEST_F(ClientTest, JoinsAsHostAndCarriesMessagesBothWays) {
  SignalService service;
  // The first join into an empty room: its Welcome makes it host and lists no peers.
  auto host = run(zarvo_signal::join_room(service.url(), room(), "host", fast()));
  ASSERT_TRUE(host.has_value()) << to_string(host.error());
  auto& [h, hw] = *host;
  EXPECT_EQ(hw.role, Role::Host);
  EXPECT_EQ(hw.room, room());
  EXPECT_TRUE(hw.peers.empty());

  auto guest = run(zarvo_signal::join_room(service.url(), room(), "ana", fast()));
  ASSERT_TRUE(guest.has_value()) << to_string(guest.error());
  auto& [g, gw] = *guest;
  EXPECT_EQ(gw.role, Role::Guest);  // the service keeps one host per room
  ASSERT_EQ(gw.peers.size(), 1U);
  EXPECT_EQ(gw.peers[0].id, hw.peer_id);

  // The guest learned of the host from its Welcome; the host learns of the guest only through a
  // PeerJoined on its rx, carrying the name passed to join_room.
  auto joined = run(receive_within(h.rx, 5s));
  ASSERT_TRUE(joined.has_value());
  auto* pj = std::get_if<ServerMsg::PeerJoined>(&*joined);
  ASSERT_NE(pj, nullptr) << describe(*joined);
  EXPECT_EQ(pj->peer.id, gw.peer_id);
  EXPECT_EQ(pj->peer.name, "ana");

  // The service forwards with the sender's id in the peer field: the host addresses gw.peer_id and
  // the guest receives hw.peer_id, with the candidate and both optional fields unchanged. The
  // Answer below checks the same in the other direction.
  ASSERT_TRUE(run(h.tx.send(ClientMsg::Ice{gw.peer_id, "candidate:1 1 udp 1 192.0.2.1 5000 typ host", "0", 0}))
                  .has_value());
  auto ice = run(receive_within(g.rx, 5s));
  ASSERT_TRUE(ice.has_value());
  EXPECT_EQ(*ice, (ServerMsg{ServerMsg::Ice{hw.peer_id, "candidate:1 1 udp 1 192.0.2.1 5000 typ host", "0", 0}}));

  ASSERT_TRUE(run(g.tx.send(ClientMsg::Answer{hw.peer_id, "v=0\r\n"})).has_value());
  auto answer = run(receive_within(h.rx, 5s));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (ServerMsg{ServerMsg::Answer{gw.peer_id, "v=0\r\n"}}));

  const auto received = service.log().received;
  ASSERT_FALSE(received.empty());
  // The first frame the service took is the hello join_room sends, compared as exact JSON text,
  // field order included.
  EXPECT_EQ(received[0].text, R"({"t":"hello","name":"host","role":"host","v":1})");
  const auto port = service.port();
  // Each of the two joins logs one connect record with the full room URL and one tcp record naming
  // the address tried and the SNI host taken from the URL.
  EXPECT_EQ(sink_->texts_starting("signaling connect "),
            (std::vector<std::string>(2, fmt::format("signaling connect ws://127.0.0.1:{}/rooms/K7M2QX/ws", port))));
  EXPECT_EQ(sink_->texts_starting("signaling tcp "),
            (std::vector<std::string>(2, fmt::format("signaling tcp 127.0.0.1:{} (sni=127.0.0.1)", port))));
}

TEST_F(ClientTest, OpeningRequestIsMadeFromTheRoomUrlAlone) {
  SignalService service;
  const auto port = service.port();
  // Spaces are trimmed, http becomes ws, the trailing slash of /api/ goes before /rooms/K7M2QX/ws
  // is appended, the query stays and the fragment never reaches the request target.
  auto conn = run(zarvo_signal::connect(fmt::format(" http://127.0.0.1:{}/api/?k=1#top ", port), room(), fast()));
  ASSERT_TRUE(conn.has_value()) << to_string(conn.error());
  const auto requests = service.log().requests;
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/api/rooms/K7M2QX/ws?k=1");
  // Host repeats the authority of the room URL, port included.
  EXPECT_EQ(requests[0].host, fmt::format("127.0.0.1:{}", port));
  auto names = requests[0].header_names;
  // Sorted so the comparison ignores header order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                             "Upgrade"}))
      << "no extra headers, no subprotocol, no extension offer";
}

TEST_F(ClientTest, ReaderDeliversEveryFrameAsAMessageOrAnErrorAndSkipsPingsAndPongs) {
  ServiceFaults fs;
  const std::string invalid_utf8 = "\xFF{\"t\":\"peer_left\",\"peer_id\":\"p9\"}";
  // Eight frames precede the welcome. The reader drops ping and pong by their text, the pong sent
  // with the flag set as well, so five reach rx: errors for nope, the bad UTF-8, garbage{ and the
  // empty frame, and the PeerLeft sent with the flag, which decodes like any other.
  fs.before_welcome = {
      Frame{"pong"},
      Frame{"ping"},
      Frame{R"({"t":"nope"})"},
      Frame{R"({"t":"peer_left","peer_id":"p9"})", true},
      Frame{"pong", true},
      Frame{invalid_utf8, true},
      Frame{"garbage{"},
      Frame{""},
  };
  SignalService service{with(fs)};
  auto conn = run(zarvo_signal::connect(service.url(), room(), fast()));
  ASSERT_TRUE(conn.has_value()) << to_string(conn.error());
  // Here the test sends the hello itself, and with connect the welcome and every frame before it
  // arrive on rx.
  ASSERT_TRUE(run(conn->tx.send(ClientMsg::Hello{"host", Role::Host, 1})).has_value());

  std::vector<ServerMsg> got;
  // Reads until a Welcome arrives; a message that takes longer than 5 s fails the test instead of
  // hanging it.
  while (got.empty() || !std::holds_alternative<ServerMsg::Welcome>(got.back())) {
    auto m = run(receive_within(conn->rx, 5s));
    ASSERT_TRUE(m.has_value()) << "after " << got.size() << " messages";
    got.push_back(*m);
  }
  // Five delivered frames plus the welcome.
  ASSERT_EQ(got.size(), 6U);
  auto error_text = [&](std::size_t i) {
    auto* e = std::get_if<ServerMsg::Error>(&got[i]);
    return e != nullptr ? e->message : "not an error: " + describe(got[i]);
  };
  EXPECT_TRUE(error_text(0).starts_with("bad signaling json: unknown variant `nope`")) << error_text(0);
  EXPECT_EQ(got[1], ServerMsg{ServerMsg::PeerLeft{PeerId{"p9"}}});
  EXPECT_TRUE(error_text(2).starts_with("bad signaling json: ")) << error_text(2);
  EXPECT_TRUE(error_text(3).starts_with("bad signaling json: ")) << error_text(3);
  // The empty frame fails at the very start of the input, column 0.
  EXPECT_EQ(error_text(4), "bad signaling json: EOF while parsing a value at line 1 column 0");

  // Each unreadable frame left one warn record with the reader's error and the raw text.
  std::vector<std::string> warnings;
  // Only warnings from the zarvo_signal target count, so records of other levels or targets don't
  // disturb the total of four, one per error above.
  for (const auto& r : sink_->records()) {
    if (r.level == spdlog::level::warn && r.target == "zarvo_signal") {
      warnings.push_back(r.text);
    }
  }
  ASSERT_EQ(warnings.size(), 4U);
  // The warning holds the parser's message without the "bad signaling json: " prefix that rx gets,
  // then the raw frame text.
  EXPECT_EQ(warnings[0], fmt::format("signaling ignore frame: {} raw={}",
                                     error_text(0).substr(std::string{"bad signaling json: "}.size()),
                                     R"({"t":"nope"})"));
  // The raw text is decoded lossily: the 0xFF lead byte, never valid in UTF-8, becomes U+FFFD
  // ahead of the rest of the frame.
  EXPECT_NE(warnings[1].find("raw=\xEF\xBF\xBD{"), std::string::npos) << warnings[1];
  // The empty frame leaves nothing after raw=.
  EXPECT_TRUE(warnings[3].ends_with(" raw=")) << warnings[3];
}

TEST_F(ClientTest, PongsAnsweringThePingsNeverReachRx) {
  SignalService service;
  auto o = fast();
  o.ping_interval = 30ms;
  auto host = run(zarvo_signal::join_room(service.url(), room(), "host", o));
  ASSERT_TRUE(host.has_value()) << to_string(host.error());
  // Four pings have reached the service before the guest joins, so any pongs it sends back come
  // ahead of the PeerJoined.
  ASSERT_TRUE(service.wait_for([](const ServiceLog& l) { return l.count_text("ping") >= 4; }));
  auto peer = run(zarvo_signal::join_room(service.url(), room(), "ana", fast()));
  ASSERT_TRUE(peer.has_value());
  // The first thing on rx is the PeerJoined, so no pong was queued ahead of it.
  auto first = run(receive_within(host->first.rx, 5s));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<ServerMsg::PeerJoined>(*first)) << describe(*first);
}

TEST_F(ClientTest, WriterPingsEveryIntervalWhateverElseItSends) {
  SignalService service;
  auto o = fast();
  o.ping_interval = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto host = run(zarvo_signal::join_room(service.url(), room(), "host", o));
  ASSERT_TRUE(host.has_value()) << to_string(host.error());
  // A steady stream of messages for about a second.
  run([](zarvo_core::channel::BoundedSender<ClientMsg> tx) -> asio::awaitable<void> {
    asio::steady_timer pause{co_await asio::this_coro::executor};
    for (int i = 0; i < 100; ++i) {
      for (int j = 0; j < 5; ++j) {
        auto sent = co_await tx.send(ice_to("nobody", fmt::format("c{}", i * 5 + j)));
        EXPECT_TRUE(sent.has_value());
      }
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }(host->first.tx));
  // Waits for the last message, c499, so the log covers the whole run.
  ASSERT_TRUE(service.wait_for([](const ServiceLog& l) {
    return std::any_of(l.received.begin(), l.received.end(),
                       [](const auto& r) { return r.text.find("\"c499\"") != std::string::npos; });
  }));

  const auto log = service.log();
  std::vector<std::chrono::steady_clock::time_point> pings;
  std::chrono::steady_clock::time_point first_ice{}, last_ice{};
  for (const auto& r : log.received) {
    if (r.text == "ping") {
      pings.push_back(r.at);
    } else if (r.text.find("\"c0\"") != std::string::npos) {
      first_ice = r.at;
    } else if (r.text.find("\"c499\"") != std::string::npos) {
      last_ice = r.at;
    }
  }
  ASSERT_FALSE(pings.empty());
  // start was taken before join_room, so this bounds the first ping from below; a ping sent as
  // soon as the connection opened would fail it.
  EXPECT_GE(pings.front() - start, 100ms) << "the first ping comes one interval after the start";
  // Pings strictly between the first and last ice: about a second of sending at 100 ms apart gives
  // around nine, and at least three are required.
  const auto during = std::count_if(pings.begin(), pings.end(),
                                    [&](auto t) { return t > first_ice && t < last_ice; });
  EXPECT_GE(during, 3) << "pings kept coming while messages were sent";
  // No more pings than intervals elapsed (plus the one in flight).
  const auto elapsed = log.received.back().at - start;
  // Integer division of durations: 1.05 s elapsed gives 10, so at most 11 pings are allowed.
  EXPECT_LE(static_cast<long>(pings.size()), elapsed / 100ms + 1);
}

TEST_F(ClientTest, DroppingEveryTxSendsWhatIsQueuedThenACloseFrameAndRxCloses) {
  SignalService service;
  auto host = run(zarvo_signal::join_room(service.url(), room(), "host", fast()));
  ASSERT_TRUE(host.has_value()) << to_string(host.error());
  auto& conn = host->first;
  {
    // A copy of tx keeps the writer going after the original is moved out and destroyed below.
    auto copy = conn.tx;
    ASSERT_TRUE(run(conn.tx.send(ice_to("nobody", "last words"))).has_value());
    { auto dropped = std::move(conn.tx); }
    ASSERT_TRUE(service.wait_for([](const ServiceLog& l) {
      return !l.received.empty() && l.received.back().text.find("last words") != std::string::npos;
    }));
    // Gives a premature close frame time to show up before checking that there is none.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(service.log().close_frames, 0U) << "a copy of tx is still alive";
  }
  // The copy went out of scope, so no sender remains and the writer sends its close frame after
  // what was queued.
  ASSERT_TRUE(service.wait_for([](const ServiceLog& l) { return l.close_frames == 1; }));
  const auto log = service.log();
  EXPECT_NE(log.received.back().text.find("last words"), std::string::npos);
  // A close code of 0 in the service log marks a close frame sent without a status code.
  EXPECT_EQ(log.close_codes, std::vector<unsigned>{0}) << "a close frame without status code";
  // Once the connection has ended, the timed receive yields nullopt and try_receive reports Closed
  // rather than Empty.
  EXPECT_EQ(run(receive_within(conn.rx, 5s)), std::nullopt);
  EXPECT_EQ(conn.rx.try_receive(), CLOSED);
}

TEST_F(ClientTest, AfterTheServiceClosesRxDrainsThenClosesAndSendsFailWithTheirMessage) {
  // Runs once with a close frame from the service and once with the connection simply dropped;
  // both must end the same way.
  for (const bool abrupt : {false, true}) {
    SCOPED_TRACE(abrupt ? "connection dropped" : "close frame");
    SignalService service{with(faults([&](ServiceFaults& f) {
      // close_after counts messages the service receives: the hello is the first, so it closes
      // right after the ice named "second".
      f.close_after = 2;
      f.abrupt = abrupt;
    }))};
    auto peer = run(zarvo_signal::join_room(service.url(), room(), "host", fast()));
    ASSERT_TRUE(peer.has_value()) << to_string(peer.error());
    auto& conn = peer->first;
    ASSERT_TRUE(run(conn.tx.send(ice_to("nobody", "second"))).has_value());
    // Nothing follows the welcome, which join_room already took, so rx just ends.
    EXPECT_EQ(run(receive_within(conn.rx, 5s)), std::nullopt);
    EXPECT_EQ(conn.rx.try_receive(), CLOSED);
    std::optional<ClientMsg> given_back;
    // A send right after the close can still be queued before the writer notices, so the test
    // retries up to 20 times, 20 ms apart, until one fails.
    for (int i = 0; i < 20 && !given_back; ++i) {
      auto sent = run(conn.tx.send(ice_to("nobody", fmt::format("after {}", i))));
      if (!sent) {
        // A failed send hands the message back as its error.
        given_back = sent.error();
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(given_back.has_value()) << "sends kept succeeding on a closed socket";
    EXPECT_TRUE(std::holds_alternative<ClientMsg::Ice>(*given_back));
  }
}

TEST_F(ClientTest, AFullRxStopsTheReaderWithoutLosingAnything) {
  SignalService service;
  auto host = run(zarvo_signal::join_room(service.url(), room(), "host", fast()));
  auto guest = run(zarvo_signal::join_room(service.url(), room(), "ana", fast()));
  ASSERT_TRUE(host.has_value() && guest.has_value());
  auto& h = host->first;
  const auto host_id = host->second.peer_id.as_str();
  constexpr int MESSAGES = 200;  // far more than both queues and the socket buffers hold
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < MESSAGES; ++i) {
      auto sent = co_await guest->first.tx.send(ice_to(host_id, fmt::format("c{}", i)));
      EXPECT_TRUE(sent.has_value());
    }
  }());
  std::this_thread::sleep_for(200ms);  // the host's reader meets a full queue
  // The host's rx yields the PeerJoined first, then all 200 candidates in the order sent: the full
  // queue made the reader wait instead of dropping frames.
  auto first = run(receive_within(h.rx, 5s));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<ServerMsg::PeerJoined>(*first));
  for (int i = 0; i < MESSAGES; ++i) {
    auto m = run(receive_within(h.rx, 5s));
    ASSERT_TRUE(m.has_value()) << i;
    auto* ice = std::get_if<ServerMsg::Ice>(&*m);
    ASSERT_NE(ice, nullptr) << describe(*m);
    EXPECT_EQ(ice->candidate, fmt::format("c{}", i));
  }
}

TEST_F(ClientTest, DroppingTheConnectionEndsItEvenWithTheReaderWaitingForRoom) {
  SignalService service;
  auto host = run(zarvo_signal::join_room(service.url(), room(), "host", fast()));
  auto guest = run(zarvo_signal::join_room(service.url(), room(), "ana", fast()));
  ASSERT_TRUE(host.has_value() && guest.has_value());
  const auto host_id = host->second.peer_id.as_str();
  // 64 candidates the host never reads, so that its reader is left waiting for room in rx.
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 64; ++i) {
      co_await guest->first.tx.send(ice_to(host_id, "x"));
    }
  }());
  std::this_thread::sleep_for(100ms);
  { auto dropped = std::move(host->first); }
  ASSERT_TRUE(service.wait_for([](const ServiceLog& l) { return l.close_frames >= 1 && l.closed >= 1; }));
}

TEST_F(ClientTest, AMessageBiggerThanTheLimitEndsTheConnectionCleanly) {
  SignalService service;
  auto o = fast();
  // Only the host's limit is lowered to 64 KiB; the guest keeps its default, so its 100 KiB offer
  // goes out and the service passes it on to the host.
  o.max_message_size = 64 * 1024;
  auto host = run(zarvo_signal::join_room(service.url(), room(), "host", o));
  auto guest = run(zarvo_signal::join_room(service.url(), room(), "ana", fast()));
  ASSERT_TRUE(host.has_value() && guest.has_value());
  auto& h = host->first;
  auto joined = run(receive_within(h.rx, 5s));
  ASSERT_TRUE(joined.has_value() && std::holds_alternative<ServerMsg::PeerJoined>(*joined));
  const auto host_id = host->second.peer_id.as_str();
  ASSERT_TRUE(run(guest->first.tx.send(ClientMsg::Offer{PeerId{host_id}, std::string(100 * 1024, 'a')})).has_value());
  // The oversized frame ends the host's connection without an error message on rx.
  EXPECT_EQ(run(receive_within(h.rx, 5s)), std::nullopt);
  EXPECT_EQ(h.rx.try_receive(), CLOSED);
}

// ---------------------------------------------------------------------------
// Joining

TEST_F(ClientTest, JoinRoomOutcomes) {
  struct Case {
    const char* name;
    ServiceFaults faults;
    const char* error;  // the display text, or nullptr for a welcome; "..." at the end: a prefix
    bool guest = false;
  };
  // Cases with nullptr must end in a welcome; the rest must fail with a Protocol error. An
  // unreadable frame before the welcome fails the join, while on a connection from connect it is
  // delivered on rx. The last frame, (1 << 20) + 1 = 1048577 bytes, is over the limit fast()
  // leaves, so the connection ends before any welcome.
  const Case cases[] = {
      {"slow welcome", faults([](ServiceFaults& f) { f.welcome_delay = 300ms; }), nullptr},
      {"welcome as binary frame", faults([](ServiceFaults& f) { f.binary_messages = true; }), nullptr},
      {"welcome assigning guest", faults([](ServiceFaults& f) { f.assign_guest = true; }), nullptr, true},
      {"peer_joined before the welcome",
       faults([](ServiceFaults& f) {
         // A peer_joined ahead of the welcome is no error; it is dropped with everything else that
         // came before the welcome.
         f.before_welcome = {Frame{R"({"t":"peer_joined","peer":{"id":"p7","name":"x","role":"guest"}})"}};
       }),
       nullptr},
      {"error instead of welcome", faults([](ServiceFaults& f) { f.error_before_welcome = "room K7M2QX is full"; }),
       "protocol: room K7M2QX is full"},
      {"unreadable frame before the welcome", faults([](ServiceFaults& f) { f.before_welcome = {Frame{R"({"t":"nope"})"}}; }),
       "protocol: bad signaling json: unknown variant `nope`..."},
      {"close frame after the hello", faults([](ServiceFaults& f) { f.close_after = 1; }), "protocol: signaling closed before welcome"},
      {"connection dropped after the hello", faults([](ServiceFaults& f) { f.close_after = 1; f.abrupt = true; }),
       "protocol: signaling closed before welcome"},
      {"frame over the size limit", faults([](ServiceFaults& f) { f.before_welcome = {Frame{std::string((1 << 20) + 1, ' ')}}; }),
       "protocol: signaling closed before welcome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalService service{with(c.faults)};
    auto joined = run(zarvo_signal::join_room(service.url(), room(), "host", fast()));
    if (c.error == nullptr) {
      ASSERT_TRUE(joined.has_value()) << to_string(joined.error());
      EXPECT_EQ(joined->second.role, c.guest ? Role::Guest : Role::Host);
      // rx must be empty, not closed: the connection stays open after the welcome.
      EXPECT_EQ(joined->first.rx.try_receive(), std::unexpected(TryReceiveError::Empty))
          << "what came before the welcome is dropped";
      continue;
    }
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(std::holds_alternative<Error::Protocol>(joined.error().value()));
    const std::string text = to_string(joined.error());
    const std::string expected = c.error;
    // A trailing "..." turns the expectation into a prefix; its three characters are cut before
    // comparing.
    if (expected.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, expected);
    }
  }
}

TEST_F(ClientTest, WelcomeTimeOutNamesTheBaseUrlAsPassedAndDropsTheConnection) {
  SignalService service{with(faults([](ServiceFaults& f) { f.never_welcome = true; }))};
  auto o = fast();
  o.welcome_timeout = 300ms;
  // Spaces around it and a trailing slash: the error must quote this string unchanged, not the
  // trimmed or rebuilt URL.
  const std::string base = "  " + service.url() + "/ ";
  const auto start = std::chrono::steady_clock::now();
  auto joined = run(zarvo_signal::join_room(base, room(), "host", o));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(to_string(joined.error()), "protocol: timeout waiting for welcome from " + base);
  // Not before the 300 ms welcome timeout, and well short of 5 s.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(service.wait_for([](const ServiceLog& l) { return l.close_frames == 1; }))
      << "the connection is closed, not left open";
}

// ---------------------------------------------------------------------------
// Connecting

// A resolver that answers with fixed addresses, for the direct path.
zarvo_signal::Resolve fixed(std::vector<tcp::endpoint> addresses) {
  // Captures the list by value, so the returned resolver owns it; both string arguments are
  // ignored.
  return [addresses](std::string, std::string) -> asio::awaitable<
                                                   std::expected<std::vector<tcp::endpoint>, boost::system::error_code>> {
    // An empty list reports host_not_found, after which connect uses its fallback, as the lookup
    // case of the direct-path test shows.
    if (addresses.empty()) {
      co_return std::unexpected(boost::system::error_code{asio::error::host_not_found});
    }
    co_return addresses;
  };
}

TEST_F(ClientTest, DirectPathTriesIpv4FirstAndStopsAtTheFirstOpenConnection) {
  SignalService service;  // 127.0.0.1:P
  const auto port = service.port();
  RawListener refusing_handshake{RawListener::Mode::HttpError, "127.0.0.3", port};
  auto at = [&](const char* address) { return tcp::endpoint{make_address(address), port}; };
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> resolved;
    std::vector<std::string> attempts;
    std::size_t handshake_refusals;  // connections the failing listener took
  };
  const Case cases[] = {
      {"refused, then accepted: the IPv6 address is never tried",
       {at("::1"), at("127.0.0.2"), at("127.0.0.1")},
       {"127.0.0.2", "127.0.0.1"},
       0},
      {"refused, then a failed handshake: no further address, the fallback connects",
       {at("::1"), at("127.0.0.2"), at("127.0.0.3"), at("127.0.0.1")},
       {"127.0.0.2", "127.0.0.3"},
       1},
      {"lookup failed: the fallback connects", {}, {}, 0},
  };
  // accepted() is cumulative over the cases, so each case compares the rise since the one before.
  std::size_t refusals_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink per case, so each case reads only its own tcp records.
    auto sink = std::make_shared<CaptureSink>();
    zarvo_core::log::set_sinks({sink});
    auto o = fast();
    o.resolve = fixed(c.resolved);
    auto conn = run(zarvo_signal::connect(service.url(), room(), o));
    ASSERT_TRUE(conn.has_value()) << to_string(conn.error());
    std::vector<std::string> attempts;
    for (const auto& t : sink->texts_starting("signaling tcp ")) {
      attempts.push_back(t.substr(14, t.find(':', 14) - 14));
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(refusing_handshake.accepted() - refusals_before, c.handshake_refusals);
    refusals_before = refusing_handshake.accepted();
  }
}

TEST_F(ClientTest, ConnectFailuresAreBoundedAndReported) {
  enum class Setup { Nothing, BlackHole, Silent, HttpError };
  struct Case {
    const char* name;
    Setup setup;
    const char* error;  // display text; "{url}" stands for the room URL; "..." at the end: a prefix
  };
  const Case cases[] = {
      {"nobody listens", Setup::Nothing, "websocket: Connection refused"},
      {"connections hang", Setup::BlackHole, "protocol: timeout connecting to {url}"},
      {"the service never answers the handshake", Setup::Silent, "protocol: timeout connecting to {url}"},
      {"the service refuses the upgrade", Setup::HttpError, "websocket: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RawListener> listener;
    std::uint16_t port = 0;
    if (c.setup == Setup::Nothing) {
      // The port the probe was given; nobody listens on it afterwards, so connecting is refused.
      RawListener probe{RawListener::Mode::Silent, "127.0.0.1"};
      port = probe.port();  // free again once the probe is gone
    } else {
      listener.emplace(c.setup == Setup::BlackHole ? RawListener::Mode::BlackHole
                       : c.setup == Setup::Silent  ? RawListener::Mode::Silent
                                                   : RawListener::Mode::HttpError,
                       "127.0.0.1");
      port = listener->port();
    }
    const std::string base = fmt::format("ws://127.0.0.1:{}", port);
    auto o = fast();
    // 200 ms per TCP attempt and per handshake and 400 ms for the fallback keep every case well
    // under 5 s.
    o.tcp_attempt_timeout = 200ms;
    o.handshake_timeout = 200ms;
    o.fallback_timeout = 400ms;
    // Two addresses on the direct path: each attempt is bounded on its own.
    o.resolve = fixed({tcp::endpoint{make_address("127.0.0.1"), port}, tcp::endpoint{make_address("127.0.0.1"), port}});
    const auto start = std::chrono::steady_clock::now();
    auto conn = run(zarvo_signal::connect(base, room(), o));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    std::string expected = c.error;
    if (const auto at = expected.find("{url}"); at != std::string::npos) {
      // "{url}" is 5 characters, replaced by the room URL: base plus /rooms/K7M2QX/ws, since base
      // has no path.
      expected.replace(at, 5, base + "/rooms/K7M2QX/ws");
    }
    const std::string text = to_string(conn.error());
    if (expected.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, expected);
    }
    EXPECT_LT(took, 5s) << "2 x 200 ms direct, 400 ms fallback";
  }
}

TEST_F(ClientTest, ABadBaseUrlFailsBeforeAnyConnection) {
  // ftp parses as a URL but is none of ws, wss, http or https, so it fails as a Protocol error.
  auto conn = run(zarvo_signal::connect("ftp://127.0.0.1", room(), fast()));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(to_string(conn.error()), "protocol: unsupported scheme ftp");
  // Text that does not parse fails as a Url error instead.
  auto joined = run(zarvo_signal::join_room("not a url", room(), "host", fast()));
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(std::holds_alternative<Error::Url>(joined.error().value()));
  // Neither call got as far as the connect log record.
  EXPECT_TRUE(sink_->texts_starting("signaling connect").empty());
}

}  // namespace
}  // namespace zarvo_signal_test
