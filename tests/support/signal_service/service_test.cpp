// The stand-in service itself: what it relays, and that no client can bring
// it down. Misbehaving clients speak raw bytes over TCP, WebSocket frames
// written by hand.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "zarvo_core/process.hpp"
#include "zarvo_test/signal_fixture.hpp"
#include "zarvo_test/signal_service.hpp"

namespace zarvo_signal_test {
namespace {

using boost::asio::ip::tcp;
using zarvo_core::id::PeerId;
using zarvo_core::id::Role;
using zarvo_core::protocol::MediaState;
using zarvo_core::protocol::PeerInfo;
using zarvo_test::DropMode;
using zarvo_test::Participant;
using zarvo_test::ServiceLog;
using zarvo_test::SignalService;

class ServiceTest : public ClientTest {};

// A service whose welcome names no ICE server: nothing leaves the machine.
zarvo_test::ServiceOptions no_stun() {
  zarvo_test::ServiceOptions o;
  o.ice_json = R"({"ice_servers":[]})";
  return o;
}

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

  // Everything up to the end of the stream (the service closes its side).
  std::string read_to_end() {
    std::string out;
    std::array<char, 4096> chunk{};
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
      out.append(chunk.data(), n);
      if (ec) {
        return out;
      }
    }
  }

  // One frame of the service (never masked): its opcode and payload; none at
  // the end of the stream.
  std::optional<std::pair<std::uint8_t, std::string>> read_frame() {
    boost::system::error_code ec;
    std::array<std::uint8_t, 2> head{};
    boost::asio::read(socket_, boost::asio::buffer(head), ec);
    if (ec) {
      return std::nullopt;
    }
    std::uint64_t size = head[1] & 0x7F;
    if (size >= 126) {
      std::array<std::uint8_t, 8> more{};
      const std::size_t n = size == 126 ? 2 : 8;
      boost::asio::read(socket_, boost::asio::buffer(more.data(), n), ec);
      size = 0;
      for (std::size_t i = 0; i < n; ++i) {
        size = (size << 8) | more[i];
      }
    }
    std::string payload(size, '\0');
    boost::asio::read(socket_, boost::asio::buffer(payload), ec);
    if (ec) {
      return std::nullopt;
    }
    return std::pair{static_cast<std::uint8_t>(head[0] & 0x0F), payload};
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
  // Structured bindings into the two results: the first of each pair is the live connection with
  // its rx queue and tx sender, the second is its welcome, which carries the peer id the service
  // assigned.
  auto& [h, hw] = *host;
  auto& [g, gw] = *guest;
  // The host joined first, so the first thing it hears is the guest's peer_joined; reading it here
  // keeps it from being mistaken for the relayed chat below.
  ASSERT_TRUE(std::holds_alternative<ServerMsg::PeerJoined>(run(receive_within(h.rx, 5s)).value()));

  ASSERT_TRUE(run(h.tx.send(ClientMsg::Media{MediaState{true, false, true}})).has_value());
  // The media state comes back to the other participant tagged with the sender's peer id taken
  // from the welcome, not with anything the client sent.
  EXPECT_EQ(run(receive_within(g.rx, 5s)), (ServerMsg{ServerMsg::Media{hw.peer_id, MediaState{true, false, true}}}));
  ASSERT_TRUE(run(g.tx.send(ClientMsg::Chat{"hi"})).has_value());
  // A relayed chat carries the sender's peer id and the name from its hello ("ana"), so the
  // receiver needs no lookup.
  EXPECT_EQ(run(receive_within(h.rx, 5s)), (ServerMsg{ServerMsg::Chat{gw.peer_id, "ana", "hi"}}));

  { auto gone = std::move(g); }
  // Destroying the guest's connection at the end of the block above ends its socket; the host must
  // then hear peer_left for exactly that id.
  EXPECT_EQ(run(receive_within(h.rx, 5s)), (ServerMsg{ServerMsg::PeerLeft{gw.peer_id}}));
}

TEST_F(ServiceTest, OutlivesEveryKindOfMisbehaviour) {
  SignalService service;
  const auto port = service.port();
  const std::string path = "/rooms/K7M2QX/ws";
  {
    // The client's destructor at the closing brace ends each connection, so every block below is
    // one accepted TCP connection: six in all.
    RawClient c{port};  // bytes that are no HTTP at all
    c.write(std::string("\x16\x03\x01\x00\xff\x00garbage\r\n\r\n", 17));
  }
  {
    RawClient c{port};  // plain HTTP, no upgrade
    c.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The read throws if the service closes without a full HTTP head, which would fail the test
    // just as a missing 404 would.
    EXPECT_TRUE(c.read_head().starts_with("HTTP/1.1 404")) << "answered, not dropped";
  }
  {
    RawClient c{port};  // half a request, then gone
    c.write("GET /rooms/K7M2QX/ws HTTP/1.1\r\nHost: ");
  }
  {
    // One upgraded socket fed malformed JSON, a message before hello, two hellos, unknown targets,
    // an unknown type, a binary frame and a protocol ping, then dropped without a close frame.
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
    // 1048576 + 16 = 1048592 bytes, which frame() sends with the eight-byte length form.
    c.text(std::string((1 << 20) + 16, 'x'));  // over the service's limit
  }
  {
    RawClient c{port};
    ASSERT_TRUE(c.upgrade(path).starts_with("HTTP/1.1 101"));
    // The substring keeps the first 10 of the 40 'y's, so this is a complete 10-byte text frame
    // sent before any hello.
    c.frame(0x1, std::string(40, 'y').substr(0, 10));  // then vanishes mid-conversation
    c.write(std::string("\x81\xFE\x01", 3));           // and half a frame header
  }
  // closed == accepted shows the service ended every connection itself, and accepted == 6 shows it
  // saw all six blocks above, not just the ones finished so far.
  ASSERT_TRUE(service.wait_for([](const ServiceLog& l) { return l.closed == l.accepted && l.accepted == 6; }))
      << "every connection ended: accepted " << service.log().accepted << ", closed " << service.log().closed;

  // Still serving: a room works as before; the rooms of the vanished clients are gone.
  auto host = run(zarvo_signal::join_room(service.url(), room(), "host", fast()));
  ASSERT_TRUE(host.has_value()) << to_string(host.error());
  // The first to say hello in a room becomes its host; a Host role here means the raw client that
  // said hello as host in the malformed block left no host behind.
  EXPECT_EQ(host->second.role, zarvo_core::id::Role::Host);
  // An empty peer list means no participant from the vanished connections is still in the room.
  EXPECT_TRUE(host->second.peers.empty());
}

// ---------------------------------------------------------------------------
// Scripting a running conversation.

// Two clients in the room: the host and a guest named "ana", each with its welcome.
struct Room {
  zarvo_signal::SignalConnection host;
  ServerMsg::Welcome host_welcome;
  zarvo_signal::SignalConnection guest;
  ServerMsg::Welcome guest_welcome;
};

// service_ is a member, so each test gets a fresh service whose connection numbers start from 1.
class ScriptTest : public ServiceTest {
 protected:
  Room two_in_room() {
    // The host connects and says hello first, so it gets connection 1 and the Host role, and the
    // guest gets connection 2.
    auto h = run(zarvo_signal::join_room(service_.url(), room(), "host", fast()));
    auto g = run(zarvo_signal::join_room(service_.url(), room(), "ana", fast()));
    EXPECT_TRUE(h.has_value() && g.has_value());
    // The connections are moved out of the results and the welcomes copied, since both results go
    // out of scope when this function returns.
    Room r{std::move(h->first), h->second, std::move(g->first), g->second};
    // The host hears of the guest first; the tests start after that.
    const auto joined = run(receive_within(r.host.rx, 5s));
    EXPECT_TRUE(joined && std::holds_alternative<ServerMsg::PeerJoined>(*joined));
    return r;
  }

  // Whatever arrives within a short while; nothing is expected.
  std::optional<ServerMsg> stray(zarvo_core::channel::BoundedReceiver<ServerMsg>& rx) {
    // A 300 ms window, so a test that expects silence costs little; std::nullopt means nothing
    // arrived, or the queue closed.
    return run(receive_within(rx, 300ms));
  }

  SignalService service_{no_stun()};
};

TEST_F(ScriptTest, ListsTheParticipantsOfARoomWithTheirRoles) {
  auto r = two_in_room();
  // Both participants report the room code in the upper-case form the welcome uses, whatever form
  // was used to look it up.
  const std::vector<Participant> both{
      {1, "K7M2QX", r.host_welcome.peer_id.as_str(), "host", Role::Host},
      {2, "K7M2QX", r.guest_welcome.peer_id.as_str(), "ana", Role::Guest},
  };
  EXPECT_EQ(service_.participants("K7M2QX"), both);
  EXPECT_EQ(service_.participants("k7m-2qx"), both) << "the room is named as a path names it";
  EXPECT_EQ(service_.log().joins, both);
  EXPECT_TRUE(service_.participants("ABCDEF").empty());
  // A string that is not a six-symbol code names no room and yields an empty list rather than an
  // error.
  EXPECT_TRUE(service_.participants("no room").empty());

  { auto gone = std::move(r.guest); }
  // Waiting for the host's peer_left makes sure the service has finished removing the guest before
  // the list is checked again.
  ASSERT_TRUE(run(receive_within(r.host.rx, 5s)).has_value()) << "peer_left";
  EXPECT_EQ(service_.participants("K7M2QX"), std::vector<Participant>{both[0]});
  EXPECT_EQ(service_.log().joins, both) << "the history keeps who left";
}

TEST_F(ScriptTest, PushesAnyTextToOneParticipant) {
  auto r = two_in_room();
  const auto& guest = r.guest_welcome.peer_id.as_str();
  // push reaches only the named participant, and the text is sent untouched, so even a made-up
  // sender id such as p77 arrives as written.
  ASSERT_TRUE(service_.push(guest, R"({"t":"chat","from":"p77","name":"nobody","text":"made up"})"));
  EXPECT_EQ(run(receive_within(r.guest.rx, 5s)), (ServerMsg{ServerMsg::Chat{PeerId{"p77"}, "nobody", "made up"}}));
  EXPECT_EQ(stray(r.host.rx), std::nullopt) << "only the one participant";

  // Not JSON: sent as it is, so the client reports it.
  ASSERT_TRUE(service_.push(r.host_welcome.peer_id.as_str(), "{not json"));
  // The text that is not JSON reaches the client as is; its client turns it into an Error message
  // instead of closing the connection.
  const auto bad = run(receive_within(r.host.rx, 5s));
  ASSERT_TRUE(bad && std::holds_alternative<ServerMsg::Error>(*bad));
  EXPECT_THAT(std::get<ServerMsg::Error>(*bad).message, ::testing::StartsWith("bad signaling json: "));

  // After what was queued before it: the relayed offer comes first.
  ASSERT_TRUE(run(r.host.tx.send(ClientMsg::Offer{r.guest_welcome.peer_id, "v=0 offer"})).has_value());
  // Waiting until the service has handled the offer (three received: two hellos and the offer)
  // puts the relayed offer in the guest's outgoing queue before the push, which is what the order
  // check below relies on.
  ASSERT_TRUE(service_.wait_for([](const ServiceLog& l) { return l.received.size() >= 3; })) << "two hellos, the offer";
  ASSERT_TRUE(service_.push(guest, R"({"t":"peer_left","peer_id":"p77"})"));
  // The offer queued before the push must arrive first, and the pushed peer_left after it.
  EXPECT_EQ(run(receive_within(r.guest.rx, 5s)), (ServerMsg{ServerMsg::Offer{r.host_welcome.peer_id, "v=0 offer"}}));
  EXPECT_EQ(run(receive_within(r.guest.rx, 5s)), (ServerMsg{ServerMsg::PeerLeft{PeerId{"p77"}}}));
}

TEST_F(ScriptTest, RepeatsAPeerJoinedToTheHost) {
  auto r = two_in_room();
  const auto& guest = r.guest_welcome.peer_id.as_str();
  ASSERT_TRUE(service_.repeat_peer_joined(guest));
  const auto again = run(receive_within(r.host.rx, 5s));
  ASSERT_TRUE(again && std::holds_alternative<ServerMsg::PeerJoined>(*again));
  // The repeated record is the one the guest joined with: same id, name and role, and all three
  // media flags false, since the guest never sent media.
  EXPECT_EQ(std::get<ServerMsg::PeerJoined>(*again).peer,
            (PeerInfo{r.guest_welcome.peer_id, "ana", Role::Guest, MediaState{false, false, false}}));
  EXPECT_EQ(stray(r.guest.rx), std::nullopt) << "the guest hears nothing of it";
  // Only a message was sent: the participant list still holds the two real joins.
  EXPECT_EQ(service_.participants("K7M2QX").size(), 2u) << "nobody joined for real";

  EXPECT_FALSE(service_.repeat_peer_joined(r.host_welcome.peer_id.as_str())) << "the host to itself";
  { auto gone = std::move(r.host); }
  // Once the host's connection is gone, the guest hears peer_left; after that the room has no host
  // to repeat to.
  ASSERT_TRUE(run(receive_within(r.guest.rx, 5s)).has_value()) << "peer_left";
  EXPECT_FALSE(service_.repeat_peer_joined(guest)) << "a room without a host";
}

TEST_F(ScriptTest, EveryVerbRefusesAPeerThatIsNotThere) {
  auto r = two_in_room();
  // Each verb is wrapped to take only a peer id, so the loop below checks all five the same way.
  const std::map<std::string, std::function<bool(const std::string&)>> verbs{
      {"push", [&](const std::string& p) { return service_.push(p, "{}"); }},
      {"drop", [&](const std::string& p) { return service_.drop(p); }},
      {"pause_reading", [&](const std::string& p) { return service_.pause_reading(p); }},
      {"resume_reading", [&](const std::string& p) { return service_.resume_reading(p); }},
      {"repeat_peer_joined", [&](const std::string& p) { return service_.repeat_peer_joined(p); }},
  };
  for (const auto& [name, verb] : verbs) {
    EXPECT_FALSE(verb("p999")) << name;
    // An empty id must not match a connection that has not said hello yet, since such connections
    // log an empty peer id.
    EXPECT_FALSE(verb("")) << name << ": a connection without hello has no peer id";
  }
  // A refused verb has no side effect: the host hears nothing and both participants remain.
  EXPECT_EQ(stray(r.host.rx), std::nullopt);
  EXPECT_EQ(service_.participants("K7M2QX").size(), 2u);
}

// The dropped participant speaks raw WebSocket, so that the test sees whether
// a close frame came; the host, a real client, sees it leave at once.
TEST_F(ScriptTest, DropsOneConnectionWithACloseFrameOrAbruptly) {
  for (const DropMode mode : {DropMode::CloseFrame, DropMode::Abrupt}) {
    SCOPED_TRACE(mode == DropMode::CloseFrame ? "close frame" : "abrupt");
    // A fresh service per mode, so closed == 1 below counts only the raw client; the host stays
    // connected throughout.
    SignalService service{no_stun()};
    auto host = run(zarvo_signal::join_room(service.url(), room(), "host", fast()));
    ASSERT_TRUE(host.has_value());
    RawClient raw{service.port()};
    ASSERT_TRUE(raw.upgrade("/rooms/K7M2QX/ws").starts_with("HTTP/1.1 101"));
    raw.text(R"({"t":"hello","name":"raw","role":"guest","v":1})");
    // The raw client has to read the welcome frame off the socket itself; only its presence is
    // checked here.
    const auto welcome = raw.read_frame();
    ASSERT_TRUE(welcome.has_value());
    const auto joined = run(receive_within(host->first.rx, 5s));
    ASSERT_TRUE(joined && std::holds_alternative<ServerMsg::PeerJoined>(*joined));
    // The dropped participant's id comes from the host's peer_joined, since the raw client does
    // not parse its welcome.
    const PeerId dropped = std::get<ServerMsg::PeerJoined>(*joined).peer.id;

    ASSERT_TRUE(service.drop(dropped.as_str(), mode));
    EXPECT_EQ(run(receive_within(host->first.rx, 5s)), (ServerMsg{ServerMsg::PeerLeft{dropped}}));
    EXPECT_EQ(service.participants("K7M2QX").size(), 1u);
    // After the drop the participant is no longer in any room, so a second drop finds nobody and
    // returns false.
    EXPECT_FALSE(service.drop(dropped.as_str(), mode)) << "gone already";

    // What the dropped one still says counts for nothing: no second hello, no relay.
    raw.text(R"({"t":"hello","name":"raw","role":"guest","v":1})");
    // An offer to the host after the drop; the stray check below shows it is not relayed.
    raw.text(R"({"t":"offer","to":")" + host->second.peer_id.as_str() + R"(","sdp":"late"})");
    if (mode == DropMode::CloseFrame) {
      const auto close = raw.read_frame();
      ASSERT_TRUE(close.has_value());
      EXPECT_EQ(close->first, 0x8) << "a close frame";
      ASSERT_GE(close->second.size(), 2u);
      // The first two payload bytes of a close frame are its status code, high byte first; 1000 is
      // normal closure.
      EXPECT_EQ((static_cast<unsigned char>(close->second[0]) << 8) | static_cast<unsigned char>(close->second[1]),
                1000) << "normal closure";
      raw.frame(0x8, close->second);  // the answer ends the closing handshake
    }
    // In CloseFrame mode this returns once the service closes TCP after the echoed close; an empty
    // rest shows the late hello and offer got no answer, not even a second welcome.
    const std::string rest = raw.read_to_end();
    EXPECT_TRUE(rest.empty()) << "nothing after the close frame, or nothing at all when abrupt";
    EXPECT_EQ(stray(host->first.rx), std::nullopt);
    EXPECT_EQ(service.participants("K7M2QX").size(), 1u);
    EXPECT_TRUE(service.wait_for([](const ServiceLog& l) { return l.closed == 1; }));
    // The service initiated the close, so the raw client's echoed close frame does not count as
    // one received from a client.
    EXPECT_EQ(service.log().close_frames, 0u) << "the client did not close: the service did";
  }
}

// While the service does not read, the host's sends pile up: first in the
// socket, then in the client's bounded queue. Reading again delivers all of
// them, in order; the service's own sends to the host never stopped.
TEST_F(ScriptTest, StopsAndResumesReadingFromOneParticipant) {
  auto r = two_in_room();
  const auto& host = r.host_welcome.peer_id.as_str();
  // From here on, the host's messages wait in the socket and then in the client's queue instead of
  // being handled.
  ASSERT_TRUE(service_.pause_reading(host));
  // Remembered so that a later check can prove nothing was handled during the pause.
  const std::size_t received_before = service_.log().received.size();

  // 16 KiB per chat, so a few messages fill the shrunk receive buffer and the queue soon stops
  // accepting.
  const std::string filler(16 * 1024, 'x');
  int queued = 0;
  auto full_since = std::chrono::steady_clock::now();
  bool full = false;
  for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    // try_send does not wait: it fails while the queue is full, which is how fullness is observed.
    if (r.host.tx.try_send(ClientMsg::Chat{fmt::format("{} {}", queued, filler)})) {
      ++queued;
      // Each accepted send restarts the clock; the queue counts as full only after more than 1 s
      // without one.
      full_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - full_since > 1s) {
      full = true;
      break;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(full) << "the host's queue never stayed full; " << queued << " queued";
  // The queue holds QUEUE_CAPACITY and the socket takes some more, so at least that many sends
  // must have gone through.
  EXPECT_GE(queued, static_cast<int>(zarvo_signal::QUEUE_CAPACITY));
  EXPECT_EQ(service_.log().received.size(), received_before) << "nothing handled while paused";
  EXPECT_EQ(stray(r.guest.rx), std::nullopt);

  ASSERT_TRUE(service_.push(host, R"({"t":"peer_left","peer_id":"p77"})"));
  // Writing to a paused participant still works: the pushed message reaches the host while its own
  // sends are stuck.
  EXPECT_EQ(run(receive_within(r.host.rx, 5s)), (ServerMsg{ServerMsg::PeerLeft{PeerId{"p77"}}}))
      << "the service still writes to it";

  ASSERT_TRUE(service_.resume_reading(host));
  for (int i = 0; i < queued; ++i) {
    const auto chat = run(receive_within(r.guest.rx, 10s));
    ASSERT_TRUE(chat && std::holds_alternative<ServerMsg::Chat>(*chat)) << "message " << i;
    // Each chat starts with its index and a space, so message 3 must start with "3 x"; the space
    // keeps "1 x" from matching "10 x".
    ASSERT_TRUE(std::get<ServerMsg::Chat>(*chat).text.starts_with(fmt::format("{} x", i))) << "message " << i;
  }
  // A message sent after resuming arrives too, so the connection is usable again.
  ASSERT_TRUE(run(r.host.tx.send(ClientMsg::Chat{"after"})).has_value());
  EXPECT_EQ(run(receive_within(r.guest.rx, 5s)), (ServerMsg{ServerMsg::Chat{r.host_welcome.peer_id, "host", "after"}}));
}

// Dropping a participant the service does not read from ends it too.
TEST_F(ScriptTest, DropsAParticipantItStoppedReading) {
  auto r = two_in_room();
  const auto& guest = r.guest_welcome.peer_id.as_str();
  ASSERT_TRUE(service_.pause_reading(guest));
  // The send only has to reach the client's queue or socket; the paused service never reads it.
  ASSERT_TRUE(run(r.guest.tx.send(ClientMsg::Chat{"held"})).has_value());
  ASSERT_TRUE(service_.drop(guest, DropMode::CloseFrame));
  EXPECT_EQ(run(receive_within(r.host.rx, 5s)), (ServerMsg{ServerMsg::PeerLeft{r.guest_welcome.peer_id}}));
  // The drop discards the held message: its chat is never relayed to the host.
  EXPECT_EQ(stray(r.host.rx), std::nullopt) << "the held chat is never handled";
  EXPECT_TRUE(service_.wait_for([](const ServiceLog& l) { return l.closed == 1; }, 10s));
}

// ---------------------------------------------------------------------------
// Plain HTTP on the service's port: the watch page and its errors.

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  // Missing headers read as an empty string; lookups must use the lower-case names that
  // http_exchange stores.
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  std::string body;
};

HttpAnswer http_exchange(std::uint16_t port, const std::string& request) {
  RawClient c{port};
  c.write(request);
  // Reads until the service closes the connection, so this works only because the service hangs up
  // after each plain-HTTP answer.
  const std::string all = c.read_to_end();
  HttpAnswer a;
  const auto head_end = all.find("\r\n\r\n");
  // No status line or no blank line leaves status at 0, which fails any expected status.
  if (head_end == std::string::npos || !all.starts_with("HTTP/1.1 ")) {
    return a;
  }
  // "HTTP/1.1 " is nine characters, so the status is characters 9 to 11: "HTTP/1.1 404 Not Found"
  // gives 404.
  a.status = std::stoi(all.substr(9, 3));
  a.body = all.substr(head_end + 4);
  // Starts after the status line; each pass takes one header line up to the blank line.
  std::size_t at = all.find("\r\n") + 2;
  while (at < head_end) {
    const auto end = all.find("\r\n", at);
    const std::string line = all.substr(at, end - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // The value starts at the first non-space after the colon; a name that repeats keeps its last
    // value.
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = end + 2;
  }
  return a;
}

TEST_F(ScriptTest, ServesTheWatchPageForARoomCodeAndNothingElse) {
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  // The page path follows the same code rule as the socket path, may sit under a base path, and
  // takes a query string; any other method on it gets 405.
  const std::vector<Case> cases{
      {"GET", "/w/K7M2QX", 200},
      {"GET", "/w/k7m-2qx", 200},          // read as a typed code is, like the room path
      {"GET", "/w/K7M2QX?name=ana", 200},
      {"GET", "/base/w/K7M2QX", 200},      // a service behind a base path
      {"GET", "/w/K7M2Q", 404},            // five symbols
      {"GET", "/w/K7M2QXZ", 404},          // seven
      {"GET", "/w/K7M2QU", 404},           // U is no symbol
      {"GET", "/w/", 404},
      {"GET", "/w/K7M2QX/", 404},
      {"GET", "/w/K7M2QX/more", 404},
      {"GET", "/", 404},
      {"GET", "/favicon.ico", 404},
      {"GET", "/rooms/K7M2QX/ws", 404},    // the socket's path without an upgrade
      {"HEAD", "/w/K7M2QX", 405},
      {"POST", "/w/K7M2QX", 405},
      {"DELETE", "/w/K7M2QX", 405},
      {"HEAD", "/", 404},
      {"POST", "/elsewhere", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Content-Length: 0 lets POST and DELETE end their request at once, so the service can answer
    // without waiting for a body.
    const auto a = http_exchange(service_.port(), fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                              "Content-Length: 0\r\n\r\n",
                                                              c.method, c.target));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 405) {
      // A 405 must name the one method the page accepts.
      EXPECT_EQ(a.header("allow"), "GET");
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(a.body, "") << "a head has no body";
    } else {
      // For all answers but HEAD, the declared length must equal the body received up to the
      // close.
      EXPECT_EQ(a.header("content-length"), std::to_string(a.body.size()));
    }
    if (c.status == 200) {
      EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
      EXPECT_THAT(a.body, ::testing::StartsWith("<!doctype html>"));
      for (const std::string id : {"video", "status", "state", "frames", "lost", "codec", "audio", "host", "me"}) {
        EXPECT_THAT(a.body, ::testing::HasSubstr("id=\"" + id + "\"")) << "what drivers and people read";
      }
      // No src or href points to another host, with or without a scheme, so the page loads nothing
      // from outside.
      EXPECT_THAT(a.body, ::testing::Not(::testing::ContainsRegex("(src|href)=\"(https?:)?//")))
          << "the page fetches nothing";
    }
  }
  // The log records only WebSocket opening requests, so plain HTTP leaves it empty.
  EXPECT_TRUE(service_.log().requests.empty()) << "no WebSocket was opened";
  EXPECT_TRUE(service_.log().joins.empty());
}

// The socket's path follows the same rule for its room code.
TEST_F(ScriptTest, OpensASocketOnlyForARoomCode) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"/rooms/K7M2QX/ws", true},
      {"/rooms/k7m-2qx/ws", true},
      {"/api/rooms/K7M2QX/ws?k=1", true},
      {"/rooms/K7M2QU/ws", false},
      {"/rooms/K7M2Q/ws", false},
      {"/w/K7M2QX", false},
      {"/rooms/K7M2QX", false},
  };
  for (const auto& [target, opens] : cases) {
    SCOPED_TRACE(target);
    RawClient c{service_.port()};
    const std::string head = c.upgrade(target);
    // A target whose code is rejected gets 404, not a failed upgrade.
    EXPECT_TRUE(head.starts_with(opens ? "HTTP/1.1 101" : "HTTP/1.1 404")) << head;
    if (opens) {
      c.text(R"({"t":"hello","name":"raw","role":"guest","v":1})");
      const auto welcome = c.read_frame();
      ASSERT_TRUE(welcome.has_value());
      // Lower-case, hyphenated and base-path forms all land in the room the welcome names K7M2QX.
      EXPECT_THAT(welcome->second, ::testing::HasSubstr(R"("room":"K7M2QX")")) << "one room, however it is written";
    }
  }
}

// ---------------------------------------------------------------------------
// Restarting on the same port.

// A service that ends while clients are connected leaves its port in TIME_WAIT;
// a new one binds it at once all the same.
TEST_F(ServiceTest, ANewServiceTakesThePortOfAnEndedOneAtOnce) {
  // Held in an optional so it can be destroyed mid-test while the client is still connected.
  std::optional<SignalService> first{std::in_place};
  const auto port = first->port();
  auto host = run(zarvo_signal::join_room(first->url(), room(), "host", fast()));
  ASSERT_TRUE(host.has_value());
  first.reset();
  // std::nullopt here means the host's queue closed when the service went away, not that the time
  // ran out.
  EXPECT_EQ(run(receive_within(host->first.rx, 5s)), std::nullopt) << "the connection ended with the service";
  { auto gone = std::move(host); }

  zarvo_test::ServiceOptions same_port;
  same_port.port = port;
  // Binding the port the ended service used succeeds at once, even though the earlier connection
  // was live when it ended.
  SignalService second{same_port};
  EXPECT_EQ(second.port(), port);
  auto again = run(zarvo_signal::join_room(second.url(), room(), "host", fast()));
  ASSERT_TRUE(again.has_value()) << to_string(again.error());
  EXPECT_EQ(again->second.role, Role::Host);
}

// The first line the descriptor gives within the limit ("" if none).
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  // poll waits at most 100 ms at a time, so the deadline is checked often even when nothing
  // arrives.
  const auto until = std::chrono::steady_clock::now() + limit;
  char ch = 0;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      continue;
    }
    // One byte per read keeps anything after the newline in the pipe; end of stream or an error
    // stops the loop.
    if (::read(fd, &ch, 1) != 1) {
      break;
    }
    if (ch == '\n') {
      return line;
    }
    line.push_back(ch);
  }
  // A line not ended by a newline within the limit is discarded: the caller gets "".
  return "";
}

struct DevService {
  zarvo_core::process::Child child;
  zarvo_core::process::UniqueFd out;  // kept open: the program may still write
  zarvo_core::process::UniqueFd err;
  std::string url;    // its first line on standard output
  std::string watch;  // its first line on standard error
};

std::optional<DevService> start_dev_service(const std::string& port) {
  zarvo_core::process::Command cmd;
  // The program path comes from a build-time macro; its arguments are the address and the port,
  // where "0" lets the system choose.
  cmd.program = ZARVO_SIGNAL_DEV;
  cmd.args = {"127.0.0.1", port};
  cmd.out = zarvo_core::process::Stdio::piped();
  cmd.err = zarvo_core::process::Stdio::piped();
  auto child = zarvo_core::process::Child::spawn(std::move(cmd));
  if (!child) {
    return std::nullopt;
  }
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // Up to 10 s for the first stdout line and 5 s for the first stderr line; either is "" if it did
  // not come, and the caller checks them.
  std::string url = read_line(out.get(), 10s);
  std::string watch = read_line(err.get(), 5s);
  // The pipes are kept alongside the child so that they stay open while the program runs.
  return DevService{std::move(*child), std::move(out), std::move(err), std::move(url), std::move(watch)};
}

// The program killed outright, with a client connected, and started again on
// its port: it binds it at once and says where to watch.
TEST_F(ServiceTest, TheProgramRestartsOnItsPortAndSaysWhereToWatch) {
  auto first = start_dev_service("0");
  ASSERT_TRUE(first.has_value());
  ASSERT_THAT(first->url, ::testing::StartsWith("ws://127.0.0.1:"));
  const std::string port = first->url.substr(std::string{"ws://127.0.0.1:"}.size());
  // In fmt the doubled braces are literal, so the expected line ends in "/w/{room}".
  EXPECT_EQ(first->watch, fmt::format("watch: http://127.0.0.1:{}/w/{{room}}", port));
  auto host = run(zarvo_signal::join_room(first->url, room(), "host", fast()));
  ASSERT_TRUE(host.has_value());

  ASSERT_TRUE(first->child.kill().has_value());
  // Waiting reaps the killed child before the port is reused below.
  ASSERT_TRUE(first->child.wait().has_value());
  // The client sees its queue close, not a timeout, once the program is gone.
  EXPECT_EQ(run(receive_within(host->first.rx, 5s)), std::nullopt) << "the connection ended with the program";

  auto second = start_dev_service(port);
  ASSERT_TRUE(second.has_value());
  // The same URL means the second program bound the same port at once, despite the connection that
  // was open when the first was killed.
  EXPECT_EQ(second->url, first->url) << "same port, at once";
  auto again = run(zarvo_signal::join_room(second->url, room(), "host", fast()));
  ASSERT_TRUE(again.has_value()) << to_string(again.error());
  const auto page = http_exchange(static_cast<std::uint16_t>(std::stoi(port)),
                                  "GET /w/K7M2QX HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(page.status, 200);

  ::kill(second->child.pid(), SIGTERM);
  // After SIGTERM the program must exit on its own with a success status.
  const auto ended = second->child.wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->success()) << "a stop signal ends it cleanly";
}

}  // namespace
}  // namespace zarvo_signal_test
