// The signaling client's connection: the direct and the fallback connect,
// TLS and the WebSocket handshake, the writer and reader tasks of an open
// WebSocket, and joining a room. The one translation unit of the client that
// compiles WebSocket code (with stream.cpp below it).
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "zarvo_core/log.hpp"
#include "zarvo_signal/client.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_signal/stream.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitable in writer_task for a
// mismatched delete (a false positive on coroutine frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zarvo_signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using stream::WebSocket;
using zarvo_core::channel::BoundedChannel;
using zarvo_core::channel::BoundedReceiver;
using zarvo_core::channel::BoundedSender;
using WebSocketPtr = std::shared_ptr<WebSocket>;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

spdlog::logger& logger() {
  static const auto log = zarvo_core::log::get("zarvo_signal");
  return *log;
}

// What the connection needs from the room URL.
struct Target {
  std::string url;        // the full room URL, for messages
  std::string host_text;  // the URL's host as written (IPv6 in brackets)
  std::string host;       // the host for lookup, SNI and the certificate check
  std::string port;       // the URL's port, else the scheme's
  std::string authority;  // Host header: host and, when not the default, port
  std::string resource;   // request target: path and query
  bool tls = false;
};

Target target_of(const boost::urls::url& url) {
  Target t;
  t.url = url.buffer();
  t.tls = url.scheme_id() == boost::urls::scheme::wss;
  t.host_text = url.encoded_host();
  t.host = url.host_address();
  t.port = url.has_port() ? std::string{url.port()} : std::to_string(boost::urls::default_port(url.scheme_id()));
  t.authority = url.encoded_host_and_port();
  t.resource = url.encoded_target();
  if (t.resource.empty()) {
    t.resource = "/";
  }
  return t;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

template <class T>
using Result = std::expected<T, error_code>;

// TLS for wss: the platform's default trust store and host-name check; SNI
// unless the host is an address literal.
Result<WebSocketPtr> make_tls_websocket(beast::tcp_stream tcp, const Target& t) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) {
    return std::unexpected(ec);
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  auto ws = std::make_shared<WebSocket>(std::move(tcp), std::move(ctx));
  auto& tls = ws->next_layer().next_layer();
  error_code not_address;
  asio::ip::make_address(t.host, not_address);
  if (not_address && SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()) != 1) {
    return std::unexpected(error_code{static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()});
  }
  tls.set_verify_callback(ssl::host_name_verification(t.host), ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return ws;
}

// TLS (for wss) and the WebSocket opening handshake over an open TCP
// connection, all of it before the deadline.
asio::awaitable<Result<WebSocketPtr>> handshake(beast::tcp_stream tcp, const Target& t, Clock::time_point deadline,
                                                const Options& options) {
  tcp.expires_at(deadline);
  WebSocketPtr ws;
  if (t.tls) {
    auto made = make_tls_websocket(std::move(tcp), t);
    if (!made) {
      co_return std::unexpected(made.error());
    }
    ws = std::move(*made);
    auto [ec] = co_await ws->next_layer().next_layer().async_handshake(ssl::stream_base::client, nothrow);
    if (ec) {
      co_return std::unexpected(ec);
    }
  } else {
    ws = std::make_shared<WebSocket>(std::move(tcp));
  }
  ws->read_message_max(options.max_message_size);
  auto [ec] = co_await ws->async_handshake(t.authority, t.resource, nothrow);
  if (ec) {
    co_return std::unexpected(ec);
  }
  // From here on the WebSocket layer keeps time: only its closing handshake is bounded.
  beast::get_lowest_layer(*ws).expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = options.handshake_timeout;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  co_return ws;
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> system_resolve(std::string host, std::string port) {
  tcp::resolver resolver{co_await asio::this_coro::executor};
  // (No structured bindings of co_await results with members that own
  // memory in coroutines: g++ 12 destroys them twice.)
  auto resolved = co_await resolver.async_resolve(host, port, nothrow);
  if (const error_code ec = std::get<0>(resolved)) {
    co_return std::unexpected(ec);
  }
  std::vector<tcp::endpoint> out;
  for (const auto& r : std::get<1>(resolved)) {
    out.push_back(r.endpoint());
  }
  co_return out;
}

// The direct path: every address at most once, IPv4 first, each TCP attempt
// bounded; the first connection that opens decides.
asio::awaitable<Result<WebSocketPtr>> connect_direct(const asio::strand<asio::any_io_executor>& strand,
                                                      const Target& t, const Options& options) {
  if (t.host.empty()) {
    co_return std::unexpected(error_code{asio::error::host_not_found});
  }
  // (Each co_await stands alone: g++ 12 mishandles temporaries around co_await
  // in conditional expressions and range-for initialisers.)
  Result<std::vector<tcp::endpoint>> resolved;
  if (options.resolve) {
    resolved = co_await options.resolve(t.host, t.port);
  } else {
    resolved = co_await system_resolve(t.host, t.port);
  }
  if (!resolved) {
    co_return std::unexpected(resolved.error());
  }
  const std::vector<tcp::endpoint> addresses = order_addresses(std::move(*resolved));
  error_code last{asio::error::host_not_found};
  for (const auto& ep : addresses) {
    logger().info("signaling tcp {} (sni={})", endpoint_text(ep), t.host_text);
    beast::tcp_stream tcp{strand};
    tcp.expires_after(options.tcp_attempt_timeout);
    auto [ec] = co_await tcp.async_connect(ep, nothrow);
    if (ec) {
      last = ec;
      continue;
    }
    error_code ignored;
    tcp.socket().set_option(tcp::no_delay{true}, ignored);
    co_return co_await handshake(std::move(tcp), t, Clock::now() + options.handshake_timeout, options);
  }
  co_return std::unexpected(last);
}

// A lookup abandoned at the deadline: the system resolver cannot be
// interrupted, so its answer may arrive later and is then thrown away.
asio::awaitable<Result<tcp::resolver::results_type>> resolve_until(const asio::any_io_executor& ex,
                                                                   const std::string& host, const std::string& port,
                                                                   Clock::time_point deadline) {
  using Resolved = Result<tcp::resolver::results_type>;
  auto done = BoundedChannel<Resolved>::create(1);
  auto resolver = std::make_shared<tcp::resolver>(ex);
  resolver->async_resolve(host, port, [tx = std::move(done.first), resolver](error_code ec,
                                                                             tcp::resolver::results_type results) {
    if (ec) {
      (void)tx.try_send(Resolved{std::unexpected(ec)});
    } else {
      (void)tx.try_send(Resolved{std::move(results)});
    }
  });
  asio::steady_timer timer{ex, deadline};
  auto first = co_await (done.second.receive() || timer.async_wait(nothrow));
  if (first.index() == 1) {
    resolver->cancel();
    co_return std::unexpected(error_code{beast::error::timeout});
  }
  std::optional<Resolved>& resolved = std::get<0>(first);
  if (!resolved) {
    // The lookup's handler was dropped without an answer.
    co_return std::unexpected(error_code{asio::error::operation_aborted});
  }
  co_return std::move(*resolved);
}

// The fallback: the plain client connect of the room URL (addresses in the
// resolver's order, no per-address limit), the whole of it before the deadline.
asio::awaitable<Result<WebSocketPtr>> connect_fallback(const asio::strand<asio::any_io_executor>& strand,
                                                        const Target& t, const Options& options,
                                                        Clock::time_point deadline) {
  auto resolved = co_await resolve_until(strand, t.host, t.port, deadline);
  if (!resolved) {
    co_return std::unexpected(resolved.error());
  }
  beast::tcp_stream tcp{strand};
  tcp.expires_at(deadline);
  auto [ec, ep] = co_await tcp.async_connect(*resolved, nothrow);
  if (ec) {
    co_return std::unexpected(ec);
  }
  co_return co_await handshake(std::move(tcp), t, deadline, options);
}

asio::awaitable<bool> send_text(WebSocket& ws, const std::string& text) {
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), nothrow);
  co_return !ec;
}

// Sends the queued messages and a "ping" text every interval (the first one
// interval after the start); when both are due the order is drawn at random.
// Leaves when every sender is gone and the queue is drained, or when a send
// fails; then closes the WebSocket.
asio::awaitable<void> writer_task(WebSocketPtr ws, BoundedReceiver<ClientMsg> queue, std::chrono::milliseconds interval) {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  auto next_tick = Clock::now() + interval;
  timer.expires_at(next_tick);
  std::minstd_rand coin{std::random_device{}()};
  const std::string ping = "ping";
  ws->text(true);
  bool open = true;
  while (open) {
    // Neither wait takes anything, so a message is never lost to a tick;
    // afterwards both may be due. (This task runs on a strand, as every
    // select must.)
    co_await (queue.wait_ready() || timer.async_wait(nothrow));
    const bool tick = Clock::now() >= next_tick;
    const bool received = queue.ready();
    const bool tick_first = tick && (!received || (coin() & 1U) != 0);
    const std::array<bool, 2> steps = tick_first ? std::array{true, false} : std::array{false, true};
    for (const bool is_tick : steps) {
      // (Every co_await here is a statement of its own: g++ 12 miscompiles
      // co_await inside && and ?: expressions.)
      if (is_tick && tick) {
        next_tick += interval;
        timer.expires_at(next_tick);
        open = co_await send_text(*ws, ping);
      } else if (!is_tick && received) {
        auto message = queue.try_receive();
        if (!message) {
          open = false;  // every sender is gone and the queue is drained
        } else {
          const std::string text = message->to_json();
          open = co_await send_text(*ws, text);
        }
      }
      if (!open) {
        break;
      }
    }
  }
  { auto gone = std::move(queue); }  // later sends fail from now on
  co_await ws->async_close(websocket::close_reason{}, nothrow);
  logger().debug("signaling writer ended");
}

// Delivers every message the service sends, in order, waiting while the
// receiving queue is full. Ends with the socket, or when nobody receives.
asio::awaitable<void> reader_task(WebSocketPtr ws, BoundedSender<ServerMsg> queue) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, nothrow);
    if (ec) {
      logger().debug("signaling reader ended: {}", ec.message());
      break;
    }
    const std::string text = ws->got_text()
                                 ? beast::buffers_to_string(buffer.data())
                                 : zarvo_core::text::utf8_lossy({static_cast<const char*>(buffer.data().data()), buffer.size()});
    if (text == "ping" || text == "pong") {
      continue;
    }
    auto parsed = ServerMsg::from_json(text);
    if (!parsed) {
      const std::string reason = zarvo_core::json::to_string(parsed.error());
      logger().warn("signaling ignore frame: {} raw={}", reason, text);
      parsed = ServerMsg{ServerMsg::Error{fmt::format("bad signaling json: {}", reason)}};
    }
    auto delivered = co_await queue.send(std::move(*parsed));
    if (!delivered) {
      logger().debug("signaling reader ended: nobody receives");
      break;
    }
  }
}

}  // namespace

std::vector<tcp::endpoint> order_addresses(std::vector<tcp::endpoint> addresses) {
  std::stable_partition(addresses.begin(), addresses.end(), [](const tcp::endpoint& ep) { return ep.address().is_v4(); });
  return addresses;
}

asio::awaitable<std::expected<SignalConnection, Error>> connect(std::string base_url, zarvo_core::id::RoomCode room,
                                                               Options options) {
  auto url = room_ws_url(base_url, room);
  if (!url) {
    co_return std::unexpected(url.error());
  }
  const Target target = target_of(*url);
  logger().info("signaling connect {}", target.url);

  const auto ex = co_await asio::this_coro::executor;
  const auto strand = asio::make_strand(ex);
  auto ws = co_await connect_direct(strand, target, options);
  if (!ws) {
    const auto deadline = Clock::now() + options.fallback_timeout;
    ws = co_await connect_fallback(strand, target, options, deadline);
    if (!ws) {
      if (ws.error() == beast::error::timeout || Clock::now() >= deadline) {
        co_return std::unexpected(Error{Error::Protocol{fmt::format("timeout connecting to {}", target.url)}});
      }
      co_return std::unexpected(Error{Error::WebSocket{ws.error()}});
    }
  }

  auto client_queue = BoundedChannel<ClientMsg>::create(QUEUE_CAPACITY);
  auto server_queue = BoundedChannel<ServerMsg>::create(QUEUE_CAPACITY);
  asio::co_spawn(strand, writer_task(*ws, std::move(client_queue.second), options.ping_interval), asio::detached);
  asio::co_spawn(strand, reader_task(*ws, std::move(server_queue.first)), asio::detached);
  co_return SignalConnection{std::move(server_queue.second), std::move(client_queue.first)};
}

namespace {

using Joined = std::expected<std::pair<SignalConnection, ServerMsg::Welcome>, Error>;

// join_room on the strand it was spawned on: its selects (the welcome wait
// here, the lookup's deadline in resolve_until) cancel their losers there.
// In an optional: what co_spawn hands back must be default-constructible.
asio::awaitable<std::optional<Joined>> join_room_on_strand(
    std::string base_url, zarvo_core::id::RoomCode room, std::string name, Options options) {
  auto conn = co_await connect(base_url, room, options);
  if (!conn) {
    co_return std::unexpected(conn.error());
  }
  ClientMsg hello_msg = ClientMsg::Hello{std::move(name), zarvo_core::id::Role::Host, PROTOCOL_VERSION};
  auto hello = co_await conn->tx.send(std::move(hello_msg));
  if (!hello) {
    co_return std::unexpected(Error{Error::Protocol{"signaling socket closed"}});
  }
  const auto deadline = Clock::now() + options.welcome_timeout;
  const auto timed_out = [&] {
    return std::unexpected(Error{Error::Protocol{fmt::format("timeout waiting for welcome from {}", base_url)}});
  };
  asio::steady_timer timer{co_await asio::this_coro::executor, deadline};
  for (;;) {
    if (Clock::now() >= deadline) {
      co_return timed_out();
    }
    auto next = co_await (conn->rx.receive() || timer.async_wait(nothrow));
    if (next.index() == 1) {
      co_return timed_out();
    }
    auto& msg = std::get<0>(next);
    if (!msg) {
      co_return std::unexpected(Error{Error::Protocol{"signaling closed before welcome"}});
    }
    if (auto* welcome = std::get_if<ServerMsg::Welcome>(&*msg)) {
      co_return std::pair{std::move(*conn), std::move(*welcome)};
    }
    if (auto* error = std::get_if<ServerMsg::Error>(&*msg)) {
      co_return std::unexpected(Error{Error::Protocol{std::move(error->message)}});
    }
  }
}

}  // namespace

asio::awaitable<std::expected<std::pair<SignalConnection, ServerMsg::Welcome>, Error>> join_room(
    std::string base_url, zarvo_core::id::RoomCode room, std::string name, Options options) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto on_strand = join_room_on_strand(std::move(base_url), std::move(room), std::move(name), std::move(options));
  std::optional<Joined> joined = co_await asio::co_spawn(strand, std::move(on_strand), asio::use_awaitable);
  co_return std::move(*joined);
}

}  // namespace zarvo_signal
