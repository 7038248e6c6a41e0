#pragma once
// One byte stream type for WebSockets with and without TLS, so that the
// WebSocket code is compiled once: a TCP stream, wrapped in TLS or not.
// Include only from the few translation units that speak WebSocket.
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace zarvo_signal::detail {

class MaybeTlsStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::asio::ssl::stream<boost::beast::tcp_stream>;

  // Bare TCP.
  explicit MaybeTlsStream(boost::beast::tcp_stream tcp) : s_(std::move(tcp), plain_context()), tls_(false) {}
  // TLS with this context; the TLS handshake is the caller's (next_layer()).
  MaybeTlsStream(boost::beast::tcp_stream tcp, std::shared_ptr<boost::asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), s_(std::move(tcp), *ctx_), tls_(true) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  next_layer_type& next_layer() noexcept { return s_; }
  boost::beast::tcp_stream& tcp() noexcept { return s_.next_layer(); }
  bool tls() const noexcept { return tls_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            s_.async_read_some(b, std::move(handler));
          } else {
            s_.next_layer().async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            s_.async_write_some(b, std::move(handler));
          } else {
            s_.next_layer().async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // Closing a WebSocket ends TLS first when there is TLS, then the TCP connection.
  friend void teardown(boost::beast::role_type role, MaybeTlsStream& s, boost::system::error_code& ec) {
    if (s.tls_) {
      boost::beast::teardown(role, s.s_, ec);
    } else {
      boost::beast::teardown(role, s.s_.next_layer(), ec);
    }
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
  // Never used for a handshake: the TLS layer of a bare stream stays idle.
  static boost::asio::ssl::context& plain_context() {
    static auto* ctx = new boost::asio::ssl::context(boost::asio::ssl::context::tls);  // lives to the end
    return *ctx;
  }

  std::shared_ptr<boost::asio::ssl::context> ctx_;  // outlives the TLS layer made from it
  next_layer_type s_;
  bool tls_;
};

using WebSocket = boost::beast::websocket::stream<MaybeTlsStream>;

}  // namespace zarvo_signal::detail
