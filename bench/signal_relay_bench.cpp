// Signaling messages relayed client -> stand-in service -> client on
// loopback: the round trip of one `ice` message (host -> guest -> host, two
// relays) and the rate of a stream of them (host -> guest). Beside them, as
// the floor, a round trip of the same bytes over a bare TCP echo on loopback.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "zarvo_signal/client.hpp"
#include "zarvo_test/signal_service.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using zarvo_core::id::PeerId;
using zarvo_core::protocol::ClientMsg;
using zarvo_core::protocol::ServerMsg;

const std::string CANDIDATE =
    "candidate:842163049 1 udp 1677729535 203.0.113.45 61234 typ srflx raddr 192.168.1.23 rport 61234 generation 0";

ClientMsg ice_to(const PeerId& to) { return ClientMsg::Ice{to, CANDIDATE, "0", 0}; }

template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> task) {
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

// A host and a guest in one room of a fresh service.
struct Room {
  Room() {
    const auto code = *zarvo_core::id::RoomCode::parse("K7M2QX");
    auto h = run(pool, zarvo_signal::join_room(service.url(), code, "host"));
    auto g = run(pool, zarvo_signal::join_room(service.url(), code, "guest"));
    if (!h || !g) {
      ok = false;
      return;
    }
    host = std::move(h->first);
    host_id = h->second.peer_id;
    guest = std::move(g->first);
    guest_id = g->second.peer_id;
    auto joined = run(pool, host.rx.receive());  // the guest's peer_joined
    ok = joined && std::holds_alternative<ServerMsg::PeerJoined>(*joined);
  }
  ~Room() {
    host = {};
    guest = {};
    pool.stop();
    pool.join();
  }

  zarvo_test::SignalService service;
  asio::thread_pool pool{2};
  zarvo_signal::SignalConnection host;
  zarvo_signal::SignalConnection guest;
  PeerId host_id;
  PeerId guest_id;
  bool ok = true;
};

void BM_IceRoundTrip(benchmark::State& state) {
  Room room;
  if (!room.ok) {
    state.SkipWithError("join failed");
    return;
  }
  // The guest answers every ice with one of its own.
  asio::co_spawn(
      room.pool,
      [](zarvo_signal::SignalConnection& guest, PeerId host) -> asio::awaitable<void> {
        for (;;) {
          auto m = co_await guest.rx.receive();
          if (!m) {
            co_return;
          }
          auto sent = co_await guest.tx.send(ice_to(host));
          if (!sent) {
            co_return;
          }
        }
      }(room.guest, room.host_id),
      asio::detached);
  std::vector<double> rtt_us;
  for (auto _ : state) {
    const bool fine = run(room.pool, [&]() -> asio::awaitable<bool> {
      const auto start = Clock::now();
      auto sent = co_await room.host.tx.send(ice_to(room.guest_id));
      auto back = co_await room.host.rx.receive();
      rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      co_return sent.has_value() && back && std::holds_alternative<ServerMsg::Ice>(*back);
    }());
    if (!fine) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  if (!rtt_us.empty()) {
    std::nth_element(rtt_us.begin(), rtt_us.begin() + static_cast<long>(rtt_us.size() / 2), rtt_us.end());
    state.counters["median_rtt_us"] = rtt_us[rtt_us.size() / 2];
  }
}

void BM_IceStream(benchmark::State& state) {
  Room room;
  if (!room.ok) {
    state.SkipWithError("join failed");
    return;
  }
  const auto batch = state.range(0);
  for (auto _ : state) {
    const bool fine = run(room.pool, [&]() -> asio::awaitable<bool> {
      // Sending and receiving at once: each side waits on the other only
      // through the bounded queues and the sockets.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> {
            for (std::int64_t i = 0; i < batch; ++i) {
              auto sent = co_await room.host.tx.send(ice_to(room.guest_id));
              if (!sent) {
                co_return;
              }
            }
          },
          asio::detached);
      for (std::int64_t i = 0; i < batch; ++i) {
        auto m = co_await room.guest.rx.receive();
        if (!m) {
          co_return false;
        }
      }
      co_return true;
    }());
    if (!fine) {
      state.SkipWithError("stream broke off");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// The floor: the bytes of one relayed ice message there and back over a
// bare TCP echo on loopback, no WebSocket, no JSON, no service.
void BM_TcpEchoRoundTrip(benchmark::State& state) {
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket client{io};
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  client.set_option(tcp::no_delay{true});
  server.set_option(tcp::no_delay{true});
  std::string message = ice_to(PeerId{"p2"}).to_json();
  std::string buffer(message.size(), '\0');
  std::vector<double> rtt_us;
  for (auto _ : state) {
    const auto start = Clock::now();
    asio::write(client, asio::buffer(message));
    asio::read(server, asio::buffer(buffer));
    asio::write(server, asio::buffer(buffer));
    asio::read(client, asio::buffer(buffer));
    rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(rtt_us.begin(), rtt_us.begin() + static_cast<long>(rtt_us.size() / 2), rtt_us.end());
  state.counters["median_rtt_us"] = rtt_us[rtt_us.size() / 2];
}

BENCHMARK(BM_IceRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IceStream)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
