#pragma once
// The signaling client: one WebSocket to one room of the signaling service,
// carrying JSON messages both ways through two bounded channels.
//
//   auto joined = co_await zarvo_signal::join_room(zarvo_core::urls::signal_url(), room, user);
//   if (!joined) log(to_string(joined.error()));
//   auto& [conn, welcome] = *joined;
//   co_await conn.tx.send(ClientMsg::Ice{...});
//   while (auto msg = co_await conn.rx.receive()) { ... }   // ends when the socket does
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>

#include "zarvo_core/channel.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_core/protocol.hpp"
#include "zarvo_signal/error.hpp"

namespace zarvo_signal {

using zarvo_core::protocol::ClientMsg;
using zarvo_core::protocol::ServerMsg;

// Sent as `v` in every hello.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

// Room for this many messages in each direction of a connection.
inline constexpr std::size_t QUEUE_CAPACITY = 32;

// The room's WebSocket URL from the signaling base URL (trimmed of Unicode
// white space; http -> ws, https -> wss; "/rooms/{code}/ws" appended to the
// path unless the path already ends with "/ws"). Pure.
std::expected<boost::urls::url, Error> room_ws_url(std::string_view base, const zarvo_core::id::RoomCode& room);

// The lookup of the direct connection: the addresses for a host and port.
using Resolve = std::function<boost::asio::awaitable<
    std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>>(std::string host,
                                                                                           std::string port)>;

// Limits of a connection. The defaults are the ones the application uses;
// tests shorten them.
struct Options {
  // Each TCP connection attempt of the direct path.
  std::chrono::milliseconds tcp_attempt_timeout{4000};
  // TLS and WebSocket handshake once the direct path's TCP connection is open;
  // also the wait for the service's answer to our close frame.
  std::chrono::milliseconds handshake_timeout{8000};
  // The whole fallback connect (lookup, TCP, TLS, WebSocket handshake).
  std::chrono::milliseconds fallback_timeout{8000};
  // The keep-alive "ping" text.
  std::chrono::milliseconds ping_interval{15000};
  // join_room's wait for the welcome, counted from the queued hello.
  std::chrono::milliseconds welcome_timeout{10000};
  // The largest message read from the service; a bigger one ends the connection.
  std::size_t max_message_size = std::size_t{1} << 20;
  // The direct path's lookup; empty: the system resolver.
  Resolve resolve;
};

// A live connection: the caller owns both ends. Dropping both closes the
// WebSocket (queued messages are still sent first).
struct SignalConnection {
  // Messages from the service; reports closed (an empty receive) after the
  // reader has ended and the queued messages are taken.
  zarvo_core::channel::BoundedReceiver<ServerMsg> rx;
  // Messages to the service; copyable. Sends fail once the writer has ended.
  zarvo_core::channel::BoundedSender<ClientMsg> tx;
};

// Opens the room's WebSocket (direct path, then one bounded fallback) and
// starts the connection's writer and reader on the calling coroutine's executor.
boost::asio::awaitable<std::expected<SignalConnection, Error>> connect(std::string base_url, zarvo_core::id::RoomCode room,
                                                                      Options options = {});

// Connects, says hello as the room's host and waits for the welcome.
// Messages before the welcome are dropped.
boost::asio::awaitable<std::expected<std::pair<SignalConnection, ServerMsg::Welcome>, Error>> join_room(
    std::string base_url, zarvo_core::id::RoomCode room, std::string name, Options options = {});

// IPv4 addresses first, then IPv6, each family in the order given.
std::vector<boost::asio::ip::tcp::endpoint> order_addresses(std::vector<boost::asio::ip::tcp::endpoint> addresses);

}  // namespace zarvo_signal
