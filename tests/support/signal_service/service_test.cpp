// The stand-in service itself: what it relays, and that no client can bring
// it down. Misbehaving clients speak raw bytes over TCP, WebSocket frames
// written by hand.
#include <array>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "zarvo_test/signal_fixture.hpp"
#include "zarvo_test/signal_service.hpp"

namespace zarvo_signal_test {
namespace {

using boost::asio::ip::tcp;
using zarvo_core::id::PeerId;
using zarvo_core::protocol::MediaState;
using zarvo_test::ServiceLog;
using zarvo_test::SignalService;

class ServiceTest : public ClientTest {};

// A client that writes whatever it is told, blocking, on its own socket.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    socket_.connect(tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), port});
  }

  // The service may hang up at any point: a failed write is no failure here.
  void write(const std::string& bytes) {
    boost::system::error_code ignored;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ignored);
  }

  // The HTTP head of the answer.
  std::string read_head() {
    boost::asio::streambuf head;
    boost::asio::read_until(socket_, head, "\r\n\r\n");
    return {boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data())};
  }

  std::string upgrade(const std::string& path) {
    write(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                      path));
    return read_head();
  }

  // One client frame (masked with a zero key, so the payload goes as is).
  void frame(std::uint8_t opcode, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) {
        f.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
      }
    }
    f.append(4, '\0');
    write(f + payload);
  }
  void text(const std::string& payload) { frame(0x1, payload); }

  void drop() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_{io_};
};

TEST_F(ServiceTest, RelaysMediaAndChatToTheRoomAndReportsLeavers) {
  SignalService service;
  auto host = run(zarvo_signal::join_room(service.url(), room(), "host", fast()));
  auto guest = run(zarvo_signal::join_room(service.url(), room(), "ana", fast()));
  ASSERT_TRUE(host.has_value() && guest.has_value());
  auto& [h, hw] = *host;
  auto& [g, gw] = *guest;
  ASSERT_TRUE(std::holds_alternative<ServerMsg::PeerJoined>(run(receive_within(h.rx, 5s)).value()));

  ASSERT_TRUE(run(h.tx.send(ClientMsg::Media{MediaState{true, false, true}})).has_value());
  EXPECT_EQ(run(receive_within(g.rx, 5s)), (ServerMsg{ServerMsg::Media{hw.peer_id, MediaState{true, false, true}}}));
  ASSERT_TRUE(run(g.tx.send(ClientMsg::Chat{"hi"})).has_value());
  EXPECT_EQ(run(receive_within(h.rx, 5s)), (ServerMsg{ServerMsg::Chat{gw.peer_id, "ana", "hi"}}));

  { auto gone = std::move(g); }
  EXPECT_EQ(run(receive_within(h.rx, 5s)), (ServerMsg{ServerMsg::PeerLeft{gw.peer_id}}));
}

TEST_F(ServiceTest, OutlivesEveryKindOfMisbehaviour) {
  SignalService service;
  const auto port = service.port();
  const std::string path = "/rooms/K7M2QX/ws";
  {
    RawClient c{port};  // bytes that are no HTTP at all
    c.write(std::string("\x16\x03\x01\x00\xff\x00garbage\r\n\r\n", 17));
  }
  {
    RawClient c{port};  // plain HTTP, no upgrade
    c.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.read_head().starts_with("HTTP/1.1 404")) << "answered, not dropped";
  }
  {
    RawClient c{port};  // half a request, then gone
    c.write("GET /rooms/K7M2QX/ws HTTP/1.1\r\nHost: ");
  }
  {
    RawClient c{port};
    ASSERT_TRUE(c.upgrade(path).starts_with("HTTP/1.1 101"));
    c.text("garbage{");
    c.text(R"([1,2,3])");
    c.text(R"({"t":42})");
    c.text(R"({"t":"offer","to":"p1","sdp":"before any hello"})");
    c.text(R"({"t":"hello","name":"x","role":"host","v":1})");
    c.text(R"({"t":"hello","name":"x","role":"host","v":1})");
    c.text(R"({"t":"ice","to":"nobody","candidate":"c"})");
    c.text(R"({"t":"ice","to":7,"candidate":"c"})");
    c.text(R"({"t":"bye"})");
    c.frame(0x2, std::string("\xFF\xFE\x00\x01", 4));
    c.frame(0x9, "protocol ping");
    c.drop();  // no close frame
  }
  {
    RawClient c{port};
    ASSERT_TRUE(c.upgrade(path).starts_with("HTTP/1.1 101"));
    c.text(R"({"t":"hello","name":"big","role":"guest","v":1})");
    c.text(std::string((1 << 20) + 16, 'x'));  // over the service's limit
  }
  {
    RawClient c{port};
    ASSERT_TRUE(c.upgrade(path).starts_with("HTTP/1.1 101"));
    c.frame(0x1, std::string(40, 'y').substr(0, 10));  // then vanishes mid-conversation
    c.write(std::string("\x81\xFE\x01", 3));           // and half a frame header
  }
  ASSERT_TRUE(service.wait_for([](const ServiceLog& l) { return l.closed == l.accepted && l.accepted == 6; }))
      << "every connection ended: accepted " << service.log().accepted << ", closed " << service.log().closed;

  // Still serving: a room works as before; the rooms of the vanished clients are gone.
  auto host = run(zarvo_signal::join_room(service.url(), room(), "host", fast()));
  ASSERT_TRUE(host.has_value()) << to_string(host.error());
  EXPECT_EQ(host->second.role, zarvo_core::id::Role::Host);
  EXPECT_TRUE(host->second.peers.empty());
}

}  // namespace
}  // namespace zarvo_signal_test
