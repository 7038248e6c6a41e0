#pragma once
// One byte stream type for WebSockets with and without TLS: a TCP stream,
// wrapped in TLS or not. Reads and writes pass through a type-erased handler
// into one compiled implementation, so that the WebSocket code above is
// compiled once and the TLS and TCP code below it once as well. The signaling
// client speaks through it, and so does the stand-in service of the tests.
//
//   auto ws = std::make_shared<stream::WebSocket>(std::move(tcp));           // ws://
//   auto wss = std::make_shared<stream::WebSocket>(std::move(tcp), tls_ctx); // wss://
//   co_await wss->next_layer().next_layer().async_handshake(...);  // TLS first, the caller's
//   co_await wss->async_handshake(host, "/rooms/K7M2QX/ws", token);
//
// Lifetime: the stream shares ownership of its TLS context. Including this
// header compiles WebSocket code: include it only from the few translation
// units that speak WebSocket.
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/system/error_code.hpp>

namespace zarvo_signal::stream {

class MaybeTlsStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::asio::ssl::stream<boost::beast::tcp_stream>;
  // A type-erased read or write handler that runs where the original would.
  struct IoHandler {
    using executor_type = boost::asio::any_io_executor;
    using cancellation_slot_type = boost::asio::cancellation_slot;
    boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)> handler;
    executor_type executor;
    executor_type get_executor() const noexcept { return executor; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return handler.get_cancellation_slot(); }
    void operator()(boost::system::error_code ec, std::size_t n) { std::move(handler)(ec, n); }
  };
  // A read or write takes at most this many buffers of a sequence; the rest
  // waits for the next call, as for any partial read or write.
  static constexpr std::size_t MAX_BUFFERS = 16;
  using MutableBuffers = boost::container::static_vector<boost::asio::mutable_buffer, MAX_BUFFERS>;
  using ConstBuffers = boost::container::static_vector<boost::asio::const_buffer, MAX_BUFFERS>;

  // Bare TCP.
  explicit MaybeTlsStream(boost::beast::tcp_stream tcp);
  // TLS with this context; the TLS handshake is the caller's (next_layer()).
  MaybeTlsStream(boost::beast::tcp_stream tcp, std::shared_ptr<boost::asio::ssl::context> ctx);

  executor_type get_executor() noexcept { return s_.get_executor(); }
  next_layer_type& next_layer() noexcept { return s_; }
  boost::beast::tcp_stream& tcp() noexcept { return s_.next_layer(); }
  bool tls() const noexcept { return tls_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { read_some(take<MutableBuffers>(b), erase(std::move(handler))); }, token,
        buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { write_some(take<ConstBuffers>(b), erase(std::move(handler))); }, token,
        buffers);
  }

  // Closing a WebSocket ends TLS first when there is TLS, then the TCP connection.
  friend void teardown(boost::beast::role_type role, MaybeTlsStream& s, boost::system::error_code& ec) {
    s.teardown_now(role, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, MaybeTlsStream& s, Handler&& handler) {
    if (s.tls_) {
      boost::beast::async_teardown(role, s.s_, std::forward<Handler>(handler));
    } else {
      boost::beast::async_teardown(role, s.s_.next_layer(), std::forward<Handler>(handler));
    }
  }

 private:
  template <class Handler>
  IoHandler erase(Handler handler) {
    executor_type ex = boost::asio::get_associated_executor(handler, get_executor());
    return IoHandler{std::move(handler), std::move(ex)};
  }

  template <class Out, class Buffers>
  static Out take(const Buffers& buffers) {
    Out out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers), end = boost::asio::buffer_sequence_end(buffers);
         it != end && out.size() < MAX_BUFFERS; ++it) {
      out.push_back(*it);
    }
    return out;
  }

  void read_some(MutableBuffers buffers, IoHandler handler);
  void write_some(ConstBuffers buffers, IoHandler handler);
  void teardown_now(boost::beast::role_type role, boost::system::error_code& ec);

  std::shared_ptr<boost::asio::ssl::context> ctx_;  // outlives the TLS layer made from it
  next_layer_type s_;
  bool tls_;
};

using WebSocket = boost::beast::websocket::stream<MaybeTlsStream>;

}  // namespace zarvo_signal::stream
