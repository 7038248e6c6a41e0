// The stand-in signaling service: one io_context on one thread; every
// connection is a reader coroutine plus a writer coroutine draining its outbox.
// A plain HTTP request on the same port gets the watch page or an error.
#include "zarvo_test/signal_service.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "zarvo_core/ice.hpp"
#include "zarvo_core/log.hpp"
#include "zarvo_signal/stream.hpp"
#include "zarvo_test/watch_page.hpp"

namespace zarvo_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Json = nlohmann::ordered_json;
using zarvo_signal::stream::WebSocket;

namespace {

// Awaiting with this token yields a tuple whose first element is the error code instead of
// throwing, so every asynchronous step below checks its own error.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// One mebibyte, passed to read_message_max before the handshake; a larger incoming message fails
// the read and so ends the read loop.
constexpr std::size_t MAX_MESSAGE = std::size_t{1} << 20;
// push closes the socket outright once 4096 entries are already queued, rather than letting the
// queue grow without bound.
constexpr std::size_t MAX_OUTBOX = 4096;  // a client that reads nothing is dropped past this
// One deadline on the TCP stream covers TLS, reading the HTTP request and the WebSocket accept
// together; open clears it with expires_never once the handshake succeeds.
constexpr auto HANDSHAKE_TIME = std::chrono::seconds(10);
// The receive buffer of a participant the service stopped reading from: small,
// so that a test fills it (and then the client's own queue) with a few messages.
constexpr int PAUSED_RECEIVE_BUFFER = 4096;

// The logger is created on the first call only, and that initialisation is thread-safe, so both
// the io thread and callers may log.
spdlog::logger& logger() {
  static const auto log = zarvo_core::log::get("zarvo_test::signal_service");
  return *log;
}

// The built-in STUN-only list in the welcome's JSON form.
std::string stun_only_json() {
  // Builds {"ice_servers":[{"urls":...},...]}, the document used as the welcome's "ice" when no
  // --ice JSON was given.
  Json servers = Json::array();
  for (const auto& s : zarvo_core::ice::IceServers::stun_only().ice_servers) {
    servers.push_back(Json{{"urls", s.urls}});
  }
  return Json{{"ice_servers", servers}}.dump();
}

// The room code of a request target of the given form (a regular expression
// whose first group is the code's path segment, matched at the path's end, so
// that a base path may stand before it). The segment is read as a person's
// code is; nothing when the form or the code does not hold.
std::optional<std::string> room_in(std::string_view target, const std::regex& form) {
  // The query is cut off first, so "/w/abc?x=1" is matched as "/w/abc"; without a '?', find gives
  // npos and the whole target is kept.
  const std::string path{target.substr(0, target.find('?'))};
  std::smatch m;
  // regex_search rather than regex_match lets any prefix such as a base path stand before the
  // pattern, while its '$' pins the match to the end.
  if (!std::regex_search(path, m, form)) {
    return std::nullopt;
  }
  // The returned name is the parsed code's as_str form, not the raw segment, and rooms_ is keyed
  // by that same form.
  const auto code = zarvo_core::id::RoomCode::parse(m[1].str());
  if (!code) {
    return std::nullopt;
  }
  return std::string{code->as_str()};
}

// The room of a WebSocket: {base}/rooms/{code}/ws.
std::optional<std::string> socket_room(std::string_view target) {
  // Compiled once; the group takes one segment without a slash, so "/base/rooms/abc/ws" yields
  // "abc" while "/rooms/abc/ws/" or "/rooms/a/b/ws" give nothing.
  static const std::regex form{R"(/rooms/([^/]+)/ws$)"};
  return room_in(target, form);
}

// The room of a watch page: {base}/w/{code}.
std::optional<std::string> watch_room(std::string_view target) {
  static const std::regex form{R"(/w/([^/]+)$)"};
  return room_in(target, form);
}

// The answer to a request that opens no WebSocket: the watch page for
// GET {base}/w/{code}, 405 for another method there, 404 for everything else
// (an upgrade to a path that names no room included).
http::response<http::string_body> answer_http(const http::request<http::string_body>& request) {
  // Starts as 200 with the request's HTTP version; the branches below only change the status when
  // needed.
  http::response<http::string_body> response{http::status::ok, request.version()};
  // open calls this for an upgrade only when its path names no room, and an upgrade to a watch
  // path is not served the page either, so every upgrade reaching here gets 404.
  if (websocket::is_upgrade(request) || !watch_room(request.target())) {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "not found\n";
  } else if (request.method() != http::verb::get) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "method not allowed\n";
  } else {
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = WATCH_PAGE;
  }
  // open shuts down its sending side after this one response, so the reply announces Connection:
  // close.
  response.keep_alive(false);
  // Sets Content-Length from the body; a HEAD reply keeps this length even though open writes only
  // the header.
  response.prepare_payload();
  return response;
}

// Any string other than "host", including the empty role of a connection before hello, maps to
// Guest.
zarvo_core::id::Role role_of(const std::string& role) {
  return role == "host" ? zarvo_core::id::Role::Host : zarvo_core::id::Role::Guest;
}

}  // namespace

// Counts received messages whose text is exactly equal, whichever connection sent them and in
// either frame type.
std::size_t ServiceLog::count_text(const std::string& text) const {
  return static_cast<std::size_t>(
      std::count_if(received.begin(), received.end(), [&](const Received& r) { return r.text == text; }));
}

class SignalService::Impl {
 public:
  // The acceptor binds in the member initialisers, so a bad address, a busy port or invalid ICE
  // JSON throws before any thread starts; options_ must be declared before acceptor_ for this to
  // read it.
  explicit Impl(ServiceOptions opts)
      : options_(std::move(opts)),
        acceptor_(io_, tcp::endpoint{asio::ip::make_address(options_.address), options_.port}),
        ice_(Json::parse(options_.ice_json.empty() ? stun_only_json() : options_.ice_json)),
        faults_(options_.faults) {
    // TLS is used only when both a certificate and a key are set; otherwise tls_ stays null and
    // url() reports ws.
    if (options_.tls_cert && options_.tls_key) {
      tls_ = std::make_shared<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain_file(options_.tls_cert->string());
      tls_->use_private_key_file(options_.tls_key->string(), ssl::context::pem);
    }
    // With port 0 the system picks a free port, which is read back here and cached.
    port_ = acceptor_.local_endpoint().port();
    // The accept loop is only queued here; it starts running once io_.run() is called on the
    // thread below.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    // This one thread runs every coroutine, so rooms_, next_peer_ and all Conn fields are touched
    // only there; other threads reach them through on_io.
    thread_ = std::thread{[this] { io_.run(); }};
  }

  ~Impl() {
    // Teardown is posted so it runs on the io thread instead of racing the coroutines; closing the
    // sockets fails their pending reads, and io_.stop makes run() return so the join completes.
    asio::post(io_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      for (auto& [name, members] : rooms_) {
        for (auto& c : members) {
          beast::get_lowest_layer(*c->ws).socket().close(ignored);
        }
      }
      rooms_.clear();
      io_.stop();
    });
    thread_.join();
  }

  std::string url() const {
    return fmt::format("{}://{}:{}", tls_ ? "wss" : "ws",
                       acceptor_.local_endpoint().address().is_v6() ? "[" + options_.address + "]" : options_.address,
                       port_);
  }
  std::uint16_t port() const { return port_; }

  // Only connections accepted afterwards see the new faults: session copies faults_ under the
  // mutex when it starts.
  void set_faults(ServiceFaults f) {
    std::lock_guard lock{mutex_};
    faults_ = std::move(f);
  }

  // Returns a copy taken under the lock, so the caller may read it while the service keeps
  // logging.
  ServiceLog log() const {
    std::lock_guard lock{mutex_};
    return log_;
  }

  // A string that does not parse as a room code gives an empty list without a trip to the io
  // thread; otherwise the name is normalised the way room_in does, matching the rooms_ key.
  std::vector<Participant> participants(const std::string& room) {
    const auto code = zarvo_core::id::RoomCode::parse(room);
    if (!code) {
      return {};
    }
    // on_io blocks the caller until the io thread has run the lambda, so these scripted methods
    // must not be called from the io thread itself.
    return on_io([this, name = std::string{code->as_str()}] {
      std::vector<Participant> out;
      if (const auto it = rooms_.find(name); it != rooms_.end()) {
        for (const auto& m : it->second) {
          out.push_back(participant(*m));
        }
      }
      return out;
    });
  }

  bool push_text(const std::string& peer_id, const std::string& text) {
    // Capturing by reference is sound because on_io waits for the lambda to finish; the text goes
    // out as a text frame even when binary_messages is set.
    return on_io([&] {
      const ConnPtr c = find_peer(peer_id);
      if (c) {
        logger().debug("connection {}: script: push {:.200}", c->number, text);
        push(c, Outgoing{{text, false}});
      }
      return c != nullptr;
    });
  }

  bool drop(const std::string& peer_id, DropMode mode) {
    return on_io([&] {
      const ConnPtr c = find_peer(peer_id);
      if (!c) {
        return false;
      }
      logger().debug("connection {}: script: drop{}", c->number, mode == DropMode::Abrupt ? " (abruptly)" : "");
      // dropped is set first so the read loop neither records the close nor handles any further
      // message from this connection.
      c->dropped = true;
      if (mode == DropMode::Abrupt) {
        error_code ignored;
        beast::get_lowest_layer(*c->ws).socket().close(ignored);
      } else {
        // A graceful drop queues a close frame behind whatever is already in the outbox; it is
        // pushed before leave sets closing, so it is still sent.
        push(c, Outgoing{{}, true});
      }
      // Wakes a read loop held by pause_reading so it sees dropped and ends.
      c->resume.cancel();
      // The rest of the room is told peer_left right away, without waiting for the socket to
      // finish closing.
      leave(c);
      return true;
    });
  }

  bool pause_reading(const std::string& peer_id, bool paused) {
    return on_io([&] {
      const ConnPtr c = find_peer(peer_id);
      if (!c) {
        return false;
      }
      logger().debug("connection {}: script: {} reading", c->number, paused ? "stop" : "resume");
      // Repeating the current state changes nothing, so a second pause cannot overwrite the saved
      // buffer size with the shrunken one.
      if (paused == c->paused) {
        return true;
      }
      c->paused = paused;
      auto& socket = beast::get_lowest_layer(*c->ws).socket();
      error_code ignored;
      if (paused) {
        asio::socket_base::receive_buffer_size size;
        socket.get_option(size, ignored);
        // For example, a report of 262144 saves 131072; setting 131072 on resume makes the system
        // report 262144 again.
        c->receive_buffer = size.value() / 2;  // the kernel reports twice what was asked for
        socket.set_option(asio::socket_base::receive_buffer_size(PAUSED_RECEIVE_BUFFER), ignored);
      } else {
        // Back to a window the size it was: with a tiny one the sender waits on
        // its persist timer and the backlog drains in minutes, not milliseconds.
        socket.set_option(asio::socket_base::receive_buffer_size(c->receive_buffer), ignored);
        // The read loop waits on this timer with an infinite expiry, so only this cancel (or a
        // drop) releases it.
        c->resume.cancel();
      }
      return true;
    });
  }

  bool repeat_peer_joined(const std::string& peer_id) {
    return on_io([&] {
      const ConnPtr c = find_peer(peer_id);
      if (!c) {
        return false;
      }
      // c came from find_peer, so its room exists and members does not create a new one.
      const auto& room = members(c->room);
      // hello gives the host role to at most one member of a room, so the first match is the only
      // host.
      const auto host = std::find_if(room.begin(), room.end(), [](const ConnPtr& m) { return m->role == "host"; });
      if (host == room.end() || *host == c) {
        return false;
      }
      logger().debug("connection {}: script: peer_joined of {} again", (*host)->number, c->peer_id);
      send_json(*host, Json{{"t", "peer_joined"}, {"peer", peer_info(*c)}});
      return true;
    });
  }

  // done is evaluated under mutex_ at the start and after every log change, so it must not call
  // log() or other locking methods; false means the timeout passed with done still false.
  bool wait_for(const std::function<bool(const ServiceLog&)>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, timeout, [&] { return done(log_); });
  }

 private:
  struct Outgoing {
    // Ignored when close is true, in which case the writer sends a normal close frame instead.
    Frame frame;
    bool close = false;
  };

  // Shared by the read loop, the write loop, rooms_ and any delayed welcome; it lives until the
  // last of them lets go.
  struct Conn {
    explicit Conn(std::size_t n, std::shared_ptr<WebSocket> socket, std::string room_name, ServiceFaults f)
        : number(n), ws(std::move(socket)), room(std::move(room_name)), faults(std::move(f)),
          wake(ws->get_executor()), resume(ws->get_executor()) {}
    std::size_t number;
    std::shared_ptr<WebSocket> ws;
    std::string room;
    ServiceFaults faults;
    // The write loop sleeps on this timer with an infinite expiry; push and leave cancel it to
    // wake the loop.
    asio::steady_timer wake;
    std::deque<Outgoing> outbox;
    // Once set, push ignores new messages and the write loop stops after draining what is queued.
    bool closing = false;
    // Set only by hello; peer_id, name and role are empty until then, and only joined connections
    // are put in a room.
    bool joined = false;
    bool left = false;     // out of its room; nothing it sends counts any more
    bool dropped = false;  // the service ended it on a script's word
    bool paused = false;   // a script stopped reading from it
    int receive_buffer = 0;  // the socket's receive buffer before the pause
    asio::steady_timer resume;
    std::string peer_id;
    std::string name;
    std::string role;
  };
  using ConnPtr = std::shared_ptr<Conn>;

  // Runs f on the service's thread and returns its result.
  template <class F>
  auto on_io(F f) -> decltype(f()) {
    // The future returned by get_future carries either f's result or its exception, which get()
    // rethrows in the caller.
    std::packaged_task<decltype(f())()> task{std::move(f)};
    auto result = task.get_future();
    asio::post(io_, std::move(task));
    // Blocks until the io thread has run the task.
    return result.get();
  }

  template <class F>
  void update_log(F&& f) {
    {
      // Every change to log_ goes through here, so wait_for is woken after each one; the notify
      // comes after unlocking, so waiters do not wake to a held mutex.
      std::lock_guard lock{mutex_};
      f(log_);
    }
    changed_.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepted = co_await acceptor_.async_accept(nothrow);
      auto& [ec, socket] = accepted;
      if (ec) {
        // An aborted accept or a closed acceptor means the service is being torn down; any other
        // accept error is logged and the loop goes on.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
          co_return;
        }
        logger().debug("accept failed: {}", ec.message());
        continue;
      }
      std::size_t number = 0;
      // Numbers start at 1 and follow accept order; they name the connection in logs, in Received
      // and in Participant.
      update_log([&](ServiceLog& l) { number = ++l.accepted; });
      // remote_endpoint takes ec so a socket already reset cannot throw here; the address printed
      // is then a default one.
      logger().debug("connection {} from {}", number, socket.remote_endpoint(ec).address().to_string());
      asio::co_spawn(io_, session(number, std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(std::size_t number, tcp::socket socket) {
    ServiceFaults faults;
    {
      std::lock_guard lock{mutex_};
      // The faults in force at accept time belong to this connection for its whole life.
      faults = faults_;
    }
    beast::tcp_stream tcp{std::move(socket)};
    tcp.expires_after(HANDSHAKE_TIME);
    auto ws = tls_ ? std::make_shared<WebSocket>(std::move(tcp), tls_) : std::make_shared<WebSocket>(std::move(tcp));
    // Null after a failed TLS handshake, a bad request, a plain HTTP exchange or a failed
    // WebSocket handshake; all of these still count as closed below.
    auto conn = co_await open(number, ws, std::move(faults));
    if (conn) {
      // The writer runs beside the reader; when reading ends, leave sets closing and wakes the
      // writer, which sends what is queued and exits.
      asio::co_spawn(io_, write_loop(conn), asio::detached);
      co_await read_loop(conn);
      leave(conn);
    }
    update_log([](ServiceLog& l) { ++l.closed; });
    logger().debug("connection {} ended", number);
  }

  // TLS, the HTTP request and the WebSocket handshake.
  asio::awaitable<ConnPtr> open(std::size_t number, std::shared_ptr<WebSocket> ws, ServiceFaults faults) {
    if (tls_) {
      // The TLS stream sits two layers below the WebSocket; it is only reached when tls_ is set.
      auto [ec] = co_await ws->next_layer().next_layer().async_handshake(ssl::stream_base::server, nothrow);
      if (ec) {
        logger().debug("connection {}: tls handshake failed: {}", number, ec.message());
        co_return nullptr;
      }
      const char* sni = SSL_get_servername(ws->next_layer().next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      // A client that sent no server name is recorded as an empty string, so server_names keeps
      // one entry per TLS handshake.
      update_log([&](ServiceLog& l) { l.server_names.emplace_back(sni != nullptr ? sni : ""); });
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_ec, n] = co_await http::async_read(ws->next_layer(), buffer, request, nothrow);
    if (read_ec) {
      logger().debug("connection {}: bad request: {}", number, read_ec.message());
      co_return nullptr;
    }
    const auto room = socket_room(request.target());
    // Anything other than an upgrade to {base}/rooms/{code}/ws is answered as plain HTTP, after
    // which the connection ends.
    if (!websocket::is_upgrade(request) || !room) {
      auto response = answer_http(request);
      logger().debug("connection {}: {} {} -> {}", number, std::string{request.method_string()},
                     std::string{request.target()}, response.result_int());
      http::response_serializer<http::string_body> out{response};
      if (request.method() == http::verb::head) {  // the head alone, with the length the body would have
        // split(true) stops the serializer after the header, so a HEAD reply carries the status
        // and Content-Length but no body.
        out.split(true);
        co_await http::async_write_header(ws->next_layer(), out, nothrow);
      } else {
        co_await http::async_write(ws->next_layer(), out, nothrow);
      }
      error_code ignored;
      // Only the sending side is shut so the client can still read the response; the socket itself
      // closes when the coroutine returns.
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return nullptr;
    }
    // Records the target, the Host header and every header name in the order received, for tests
    // to inspect.
    ServiceLog::Request seen{std::string{request.target()}, std::string{request[http::field::host]}, {}};
    for (const auto& field : request) {
      seen.header_names.emplace_back(field.name_string());
    }
    update_log([&](ServiceLog& l) { l.requests.push_back(std::move(seen)); });
    ws->read_message_max(MAX_MESSAGE);
    auto [accept_ec] = co_await ws->async_accept(request, nothrow);
    if (accept_ec) {
      logger().debug("connection {}: websocket handshake failed: {}", number, accept_ec.message());
      co_return nullptr;
    }
    // Without this the ten-second deadline set in session would cut off an established session.
    beast::get_lowest_layer(*ws).expires_never();
    // No idle timeout and no keep-alive pings, so a silent client stays connected; the five-second
    // handshake limit still bounds the close handshake.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(5);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws->set_option(limits);
    update_log([](ServiceLog& l) { ++l.handshakes; });
    logger().debug("connection {}: room {}", number, *room);
    co_return std::make_shared<Conn>(number, std::move(ws), *room, std::move(faults));
  }

  asio::awaitable<void> read_loop(ConnPtr c) {
    beast::flat_buffer buffer;
    std::size_t count = 0;
    for (;;) {
      // Cleared per message so each text holds one message only.
      buffer.clear();
      auto [ec, n] = co_await c->ws->async_read(buffer, nothrow);
      if (ec) {
        // websocket::error::closed means the client sent a close frame; its code is recorded
        // unless the service itself ended the connection with drop.
        if (ec == websocket::error::closed && !c->dropped) {
          const unsigned code = c->ws->reason().code;
          update_log([&](ServiceLog& l) {
            ++l.close_frames;
            l.close_codes.push_back(code);
          });
        }
        logger().debug("connection {}: read ended: {}", c->number, ec.message());
        co_return;
      }
      // got_text describes the message just read, so the log records which frame type the client
      // used.
      const bool binary = !c->ws->got_text();
      std::string text = beast::buffers_to_string(buffer.data());
      // The message already read is held here while paused, so at most one message is taken past a
      // pause until resume or drop cancels the timer.
      while (c->paused && !c->dropped) {
        c->resume.expires_at(asio::steady_timer::time_point::max());
        co_await c->resume.async_wait(nothrow);
      }
      // A message held when the connection was dropped is discarded without being logged.
      if (c->dropped) {
        co_return;
      }
      update_log([&](ServiceLog& l) {
        l.received.push_back({c->number, c->peer_id, text, binary, std::chrono::steady_clock::now()});
      });
      // The count includes this message, so close_after 3 logs the third message, does not handle
      // it, and closes.
      if (c->faults.close_after && ++count >= *c->faults.close_after) {
        logger().debug("connection {}: fault: closing after {} messages{}", c->number, count,
                       c->faults.abrupt ? " (abruptly)" : "");
        if (c->faults.abrupt) {
          error_code ignored;
          beast::get_lowest_layer(*c->ws).socket().close(ignored);
        } else {
          push(c, Outgoing{{}, true});
        }
        co_return;
      }
      // Handling comes after logging, so a test waiting on the log may see a message before its
      // relays are queued.
      handle(c, text);
    }
  }

  // This single writer means only one async_write is in flight per connection, which Beast
  // requires.
  asio::awaitable<void> write_loop(ConnPtr c) {
    for (;;) {
      while (c->outbox.empty() && !c->closing) {
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(nothrow);
      }
      // An empty outbox here means the wait ended because closing was set, so there is nothing
      // left to send.
      if (c->outbox.empty()) {
        break;
      }
      Outgoing out = std::move(c->outbox.front());
      c->outbox.pop_front();
      if (out.close) {
        // Anything queued behind a close frame is never sent; the clear below discards it.
        co_await c->ws->async_close(websocket::close_code::normal, nothrow);
        break;
      }
      // The frame type is set per message, so binary and text messages may alternate on one
      // connection.
      c->ws->binary(out.frame.binary);
      auto [ec, n] = co_await c->ws->async_write(asio::buffer(out.frame.payload), nothrow);
      if (ec) {
        break;
      }
    }
    // Whatever ended the loop, later pushes are refused and leftovers are dropped.
    c->closing = true;
    c->outbox.clear();
  }

  void push(const ConnPtr& c, Outgoing out) {
    if (c->closing) {
      return;
    }
    // An overflowing client is cut off without a close frame; its read then fails and session
    // calls leave.
    if (c->outbox.size() >= MAX_OUTBOX) {
      logger().debug("connection {}: reads too slowly, dropped", c->number);
      error_code ignored;
      beast::get_lowest_layer(*c->ws).socket().close(ignored);
      c->closing = true;
      return;
    }
    c->outbox.push_back(std::move(out));
    // Cancelling wakes a sleeping writer; a busy writer finds the new entry when it next checks
    // the outbox.
    c->wake.cancel();
  }

  // With the binary_messages fault the JSON goes out in binary frames instead of text frames.
  void send_json(const ConnPtr& c, const Json& j) { push(c, Outgoing{{j.dump(), c->faults.binary_messages}}); }

  // operator[] creates an empty room on first use; leave erases the room again once it is empty.
  std::vector<ConnPtr>& members(const std::string& room) { return rooms_[room]; }

  // Searches every room; peer ids are unique across the service because next_peer_ is shared by
  // all rooms.
  ConnPtr find_peer(const std::string& peer_id) {
    for (auto& [name, room] : rooms_) {
      for (auto& m : room) {
        if (m->peer_id == peer_id) {
          return m;
        }
      }
    }
    return nullptr;
  }

  static Participant participant(const Conn& c) {
    return Participant{c.number, c.room, c.peer_id, c.name, role_of(c.role)};
  }

  // Limited to one room, so offers, answers and ice never reach a peer in another room.
  ConnPtr find(const std::string& room, const std::string& peer_id) {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) {
      return nullptr;
    }
    for (auto& m : it->second) {
      if (m->peer_id == peer_id) {
        return m;
      }
    }
    return nullptr;
  }

  // The media flags are always false in what the service reports about a peer.
  static Json peer_info(const Conn& c) {
    return Json{{"id", c.peer_id},
                {"name", c.name},
                {"role", c.role},
                {"media", Json{{"screen", false}, {"camera", false}, {"mic", false}}}};
  }

  void handle(const ConnPtr& c, const std::string& text) {
    // A connection that has left, for instance through drop, has its remaining messages ignored.
    if (c->left) {
      return;
    }
    // A bare "ping" is answered before any JSON parsing, even before hello.
    if (text == "ping") {
      push(c, Outgoing{{"pong", false}});
      return;
    }
    // Parsing without exceptions: invalid JSON comes back as a discarded value instead of
    // throwing.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("t") || !j["t"].is_string()) {
      logger().debug("connection {}: not a message: {:.200}", c->number, text);
      return;
    }
    const std::string kind = j["t"].get<std::string>();
    logger().debug("connection {}: {}", c->number, kind);
    if (kind == "hello") {
      hello(c, j);
      return;
    }
    if (!c->joined) {
      logger().debug("connection {}: {} before hello ignored", c->number, kind);
      return;
    }
    if (kind == "offer" || kind == "answer" || kind == "ice") {
      const auto to = j.find("to");
      // A missing or non-string "to", or one naming no peer in the sender's room, drops the
      // message silently.
      ConnPtr target = to != j.end() && to->is_string() ? find(c->room, to->get<std::string>()) : nullptr;
      if (!target) {
        logger().debug("connection {}: {} to an unknown peer", c->number, kind);
        return;
      }
      send_json(target, relayed(j, kind, c->peer_id));
    } else if (kind == "media" || kind == "chat") {
      Json out = relayed(j, kind, c->peer_id);
      if (kind == "chat") {
        // chat always carries the sender's name from hello, replacing any "name" the sender put in
        // the message.
        out["name"] = c->name;
      }
      for (auto& m : members(c->room)) {
        if (m != c) {
          send_json(m, out);
        }
      }
    } else {
      logger().debug("connection {}: {} ignored", c->number, kind);
    }
  }

  // The message as the service passes it on: "t", then "from", then the
  // sender's other fields without "to".
  static Json relayed(const Json& in, const std::string& kind, const std::string& from) {
    // ordered_json keeps insertion order, so {"t":"offer","to":"p2","sdp":"x"} from p1 becomes
    // {"t":"offer","from":"p1","sdp":"x"}; a sender's own "from" is never passed on.
    Json out{{"t", kind}, {"from", from}};
    for (auto it = in.begin(); it != in.end(); ++it) {
      if (it.key() != "t" && it.key() != "to" && it.key() != "from") {
        out[it.key()] = it.value();
      }
    }
    return out;
  }

  void hello(const ConnPtr& c, const Json& j) {
    if (c->joined) {
      logger().debug("connection {}: second hello ignored", c->number);
      return;
    }
    auto& room = members(c->room);
    // The host role goes to the first connection that asks while the room has no host; later ones,
    // and any under the assign_guest fault, become guests.
    const bool has_host = std::any_of(room.begin(), room.end(), [](const ConnPtr& m) { return m->role == "host"; });
    const auto role = j.find("role");
    // Comparing the JSON value to "host" is false for a non-string role, which then counts as
    // asking for guest.
    const bool wants_host = role != j.end() && *role == "host";
    const auto name = j.find("name");
    c->name = name != j.end() && name->is_string() ? name->get<std::string>() : "";
    // Ids run p1, p2, … across all rooms and are never reused.
    c->peer_id = fmt::format("p{}", next_peer_++);
    c->role = wants_host && !has_host && !c->faults.assign_guest ? "host" : "guest";
    c->joined = true;
    update_log([&](ServiceLog& l) { l.joins.push_back(participant(*c)); });
    Json present = Json::array();
    // Each existing member is listed in "peers" and told peer_joined before the newcomer is added,
    // so the newcomer is never announced to itself.
    for (auto& m : room) {
      present.push_back(peer_info(*m));
      send_json(m, Json{{"t", "peer_joined"}, {"peer", peer_info(*c)}});
    }
    // Membership comes before any welcome, so the connection already receives relays even when a
    // fault delays or withholds its welcome.
    room.push_back(c);

    for (const auto& f : c->faults.before_welcome) {
      // These frames are queued raw, ahead of the welcome or error.
      push(c, Outgoing{f});
    }
    if (c->faults.error_before_welcome) {
      logger().debug("connection {}: fault: error instead of welcome", c->number);
      // The connection stays in the room; only the welcome is replaced by this error.
      send_json(c, Json{{"t", "error"}, {"message", *c->faults.error_before_welcome}});
      return;
    }
    if (c->faults.never_welcome) {
      logger().debug("connection {}: fault: no welcome", c->number);
      return;
    }
    Json welcome{{"t", "welcome"}, {"peer_id", c->peer_id}, {"room", c->room}, {"role", c->role},
                 {"peers", present},   {"ice", ice_}};
    if (c->faults.welcome_delay.count() > 0) {
      logger().debug("connection {}: fault: welcome in {} ms", c->number, c->faults.welcome_delay.count());
      // While the welcome waits, messages from other peers may reach this connection first.
      asio::co_spawn(io_, delayed(c, std::move(welcome)), asio::detached);
    } else {
      send_json(c, welcome);
    }
  }

  asio::awaitable<void> delayed(ConnPtr c, Json message) {
    // The timer holds a reference to c, so the connection outlives its session until this fires;
    // by then push may simply refuse the send if closing is set.
    asio::steady_timer timer{io_, c->faults.welcome_delay};
    co_await timer.async_wait(nothrow);
    send_json(c, message);
  }

  // Takes the connection out of its room (once) and tells the rest of the room.
  void leave(const ConnPtr& c) {
    // closing is set and the writer woken even for a connection that never joined, so its write
    // loop still ends.
    c->closing = true;
    c->wake.cancel();
    if (!c->joined || c->left) {
      return;
    }
    c->left = true;
    auto& room = members(c->room);
    std::erase(room, c);
    for (auto& m : room) {
      send_json(m, Json{{"t", "peer_left"}, {"peer_id", c->peer_id}});
    }
    // An empty room is erased so the map keeps only rooms with members.
    if (room.empty()) {
      rooms_.erase(c->room);
    }
  }

  ServiceOptions options_;
  asio::io_context io_;  // before every I/O object, so that it goes after them
  tcp::acceptor acceptor_;
  std::shared_ptr<ssl::context> tls_;
  Json ice_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::vector<ConnPtr>> rooms_;  // io thread only
  std::size_t next_peer_ = 1;                          // io thread only

  // Guards log_ and faults_, the only state shared with callers' threads.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ServiceLog log_;
  ServiceFaults faults_;

  std::thread thread_;
};

SignalService::SignalService(ServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
SignalService::~SignalService() = default;
std::string SignalService::url() const { return impl_->url(); }
std::uint16_t SignalService::port() const { return impl_->port(); }
void SignalService::set_faults(ServiceFaults faults) { impl_->set_faults(std::move(faults)); }
ServiceLog SignalService::log() const { return impl_->log(); }
std::vector<Participant> SignalService::participants(const std::string& room) const {
  return impl_->participants(room);
}
bool SignalService::push(const std::string& peer_id, const std::string& text) {
  return impl_->push_text(peer_id, text);
}
bool SignalService::drop(const std::string& peer_id, DropMode mode) { return impl_->drop(peer_id, mode); }
bool SignalService::pause_reading(const std::string& peer_id) { return impl_->pause_reading(peer_id, true); }
bool SignalService::resume_reading(const std::string& peer_id) { return impl_->pause_reading(peer_id, false); }
bool SignalService::repeat_peer_joined(const std::string& peer_id) { return impl_->repeat_peer_joined(peer_id); }
bool SignalService::wait_for(const std::function<bool(const ServiceLog&)>& done,
                             std::chrono::milliseconds timeout) const {
  return impl_->wait_for(done, timeout);
}

// ---------------------------------------------------------------------------

class RawListener::Impl {
 public:
  // The acceptor is opened, bound and listened by hand so BlackHole mode can choose a backlog of
  // zero.
  Impl(Mode mode, const std::string& address, std::uint16_t port) : mode_(mode), acceptor_(io_) {
    const tcp::endpoint at{asio::ip::make_address(address), port};
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    if (mode_ == Mode::BlackHole) {
      // A backlog of none, filled by one connection of our own: the kernel
      // drops the handshakes that come after it, and they hang.
      acceptor_.listen(0);
      // The filler connects synchronously; in this mode no thread runs and nothing is ever
      // accepted.
      filler_.emplace_back(io_).connect(acceptor_.local_endpoint());
      return;
    }
    // The other modes listen with the default backlog and accept on their own thread.
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread{[this] { io_.run(); }};
  }

  ~Impl() {
    // Only the accepting modes started a thread, so a BlackHole listener is torn down without
    // posting anything.
    if (thread_.joinable()) {
      asio::post(io_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        // Clearing destroys the held sockets, closing the connections Silent mode kept open.
        held_.clear();
        io_.stop();
      });
      thread_.join();
    }
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // accepted_ is atomic because the io thread increments it while callers read it.
  std::size_t accepted() const { return accepted_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepted = co_await acceptor_.async_accept(nothrow);
      auto& [ec, socket] = accepted;
      // Any accept error, including the abort at teardown, ends the loop.
      if (ec) {
        co_return;
      }
      ++accepted_;
      // Silent mode keeps the connection open but never reads from or writes to it.
      if (mode_ == Mode::Silent) {
        held_.push_back(std::move(socket));
        continue;
      }
      asio::co_spawn(io_, refuse(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> refuse(tcp::socket socket) {
    static constexpr std::string_view response =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::array<char, 1024> request{};
    // A single read of up to 1024 bytes, so a longer request may be cut short before the reply;
    // read and write errors are both ignored.
    co_await socket.async_read_some(asio::buffer(request), nothrow);
    co_await asio::async_write(socket, asio::buffer(response), nothrow);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  Mode mode_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> filler_;
  std::vector<tcp::socket> held_;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

RawListener::RawListener(Mode mode, const std::string& address, std::uint16_t port)
    : impl_(std::make_unique<Impl>(mode, address, port)) {}
RawListener::~RawListener() = default;
std::uint16_t RawListener::port() const { return impl_->port(); }
std::size_t RawListener::accepted() const { return impl_->accepted(); }

}  // namespace zarvo_test
