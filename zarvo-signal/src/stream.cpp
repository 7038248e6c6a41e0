/*
 * Presents one stream type over TCP with or without TLS. Both constructors build an SSL stream,
 * and each read, write and teardown goes either through its TLS layer or straight to the TCP layer
 * below it, as tls_ says. A plain stream borrows a process-wide context that is never freed; a TLS
 * stream shares ownership of its own context.
 */
#include "zarvo_signal/stream.hpp"

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace zarvo_signal::stream {
namespace {

// Never used for a handshake: the TLS layer of a bare stream stays idle.
boost::asio::ssl::context& plain_context() {
  static auto* ctx = new boost::asio::ssl::context(boost::asio::ssl::context::tls);  // lives to the end
  return *ctx;
}

}  // namespace

MaybeTlsStream::MaybeTlsStream(boost::beast::tcp_stream tcp) : s_(std::move(tcp), plain_context()), tls_(false) {}

// s_ is built on *ctx_, so ctx_ must be declared before s_ in the class for the pointer to be set
// by then.
MaybeTlsStream::MaybeTlsStream(boost::beast::tcp_stream tcp, std::shared_ptr<boost::asio::ssl::context> ctx)
    : ctx_(std::move(ctx)), s_(std::move(tcp), *ctx_), tls_(true) {}

void MaybeTlsStream::read_some(MutableBuffers buffers, IoHandler handler) {
  if (tls_) {
    s_.async_read_some(buffers, std::move(handler));
  } else {
    s_.next_layer().async_read_some(buffers, std::move(handler));
  }
}

void MaybeTlsStream::write_some(ConstBuffers buffers, IoHandler handler) {
  if (tls_) {
    s_.async_write_some(buffers, std::move(handler));
  } else {
    s_.next_layer().async_write_some(buffers, std::move(handler));
  }
}

void MaybeTlsStream::teardown_now(boost::beast::role_type role, boost::system::error_code& ec) {
  if (tls_) {
    boost::beast::teardown(role, s_, ec);
  } else {
    boost::beast::teardown(role, s_.next_layer(), ec);
  }
}

}  // namespace zarvo_signal::stream
