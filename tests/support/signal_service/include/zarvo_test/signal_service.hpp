#pragma once
// A stand-in signaling service for tests and for trying the application by
// hand: rooms by the code in the path /rooms/{code}/ws, hello -> welcome,
// peer_joined / peer_left, offer/answer/ice relayed by `to` -> `from`,
// media and chat to the rest of the room, "ping" -> "pong", faults that tests
// set up front and verbs that script a running conversation. On the same port
// it serves the watch page, GET /w/{code}: a browser that opens it joins the
// room as a viewer and plays what the host sends. It runs on its own thread;
// every method is thread-safe (but none may be called from a callback of the
// service itself).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zarvo_core/id.hpp"
#include "zarvo_test/test_pki.hpp"

namespace zarvo_test {

// One WebSocket message as sent on the wire.
struct Frame {
  std::string payload;
  bool binary = false;
};

// What the service does wrong, on purpose. Applies to connections accepted
// after the faults were set.
struct ServiceFaults {
  // Never answers a hello.
  bool never_welcome = false;
  // Answers a hello with {"t":"error","message":...} instead of a welcome.
  std::optional<std::string> error_before_welcome;
  // Waits this long before the welcome.
  std::chrono::milliseconds welcome_delay{0};
  // Sent after the hello, before the welcome (garbage, binary or huge frames,
  // a peer_joined, ...).
  std::vector<Frame> before_welcome;
  // Every JSON message of the service goes out as a binary frame.
  bool binary_messages = false;
  // The welcome assigns guest whatever the hello asked for.
  bool assign_guest = false;
  // Ends a connection once this many messages (pings included) came from it:
  // with a close frame, or by dropping the TCP connection when `abrupt`.
  std::optional<std::size_t> close_after;
  bool abrupt = false;
};

struct ServiceOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: chosen by the system
  // TLS (wss) with this certificate chain and key, both PEM files.
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  // The "ice" object of every welcome; empty: the built-in STUN-only list.
  std::string ice_json;
  ServiceFaults faults;
};

// A participant of a room: a connection that said hello.
struct Participant {
  std::size_t connection = 0;  // counted from 1 in accept order
  std::string room;            // the room's code, six symbols
  std::string peer_id;
  std::string name;
  zarvo_core::id::Role role = zarvo_core::id::Role::Guest;  // as the welcome assigned it
  friend bool operator==(const Participant&, const Participant&) = default;
};

// How test failures show a participant.
inline void PrintTo(const Participant& p, std::ostream* os) {
  *os << "Participant{" << p.connection << ", " << p.room << ", " << p.peer_id << ", " << p.name << ", "
      << zarvo_core::id::debug_string(p.role) << "}";
}

// How the service ends a participant's connection on demand.
enum class DropMode {
  // A close frame (normal closure), then the TCP connection once the client answers.
  CloseFrame,
  // The TCP connection alone, without a close frame.
  Abrupt,
};

// What the service has seen, for tests to wait on.
struct ServiceLog {
  struct Received {
    std::size_t connection = 0;  // counted from 1 in accept order
    std::string peer_id;         // empty before the connection's hello
    std::string text;
    bool binary = false;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Received> received;
  // The opening request of each WebSocket: its target and header names in order.
  struct Request {
    std::string target;
    std::string host;
    std::vector<std::string> header_names;
  };
  std::vector<Request> requests;
  // The status code of each close frame received (0: none given).
  std::vector<unsigned> close_codes;
  std::size_t accepted = 0;     // TCP connections
  std::size_t handshakes = 0;   // WebSocket handshakes completed
  std::size_t closed = 0;       // connections ended (for any reason)
  std::size_t close_frames = 0; // close frames received from clients
  std::vector<std::string> server_names;  // SNI of each TLS handshake ("" for none)
  // Every hello answered, in order (participants that left included).
  std::vector<Participant> joins;

  std::size_t count_text(const std::string& text) const;
};

class SignalService {
 public:
  explicit SignalService(ServiceOptions options = {});
  ~SignalService();
  SignalService(const SignalService&) = delete;
  SignalService& operator=(const SignalService&) = delete;

  // ws://address:port or wss://address:port (no path).
  std::string url() const;
  std::uint16_t port() const;

  void set_faults(ServiceFaults faults);

  // Scripting a running conversation. Each verb acts on the participant with
  // this peer id, in whatever room, and returns false (doing nothing) when no
  // participant has it.

  // The room's participants in joining order; empty for a room without any.
  // `room` is read as a code in a path is (K7M2QX, k7m2qx and K7M-2QX are one room).
  std::vector<Participant> participants(const std::string& room) const;
  // Sends `text` to the participant as one text message, after what is queued
  // for it; the text is not checked (it need not be JSON).
  bool push(const std::string& peer_id, const std::string& text);
  // Ends the participant's connection; the rest of the room is told peer_left at once.
  bool drop(const std::string& peer_id, DropMode mode = DropMode::CloseFrame);
  // Stops reading from the participant: a message already on its way in is
  // held back unhandled, the socket's receive buffer is shrunk to a few
  // kilobytes, and once it is full the client's sends pile up. The service
  // still writes to the participant.
  bool pause_reading(const std::string& peer_id);
  // Reads again: held messages are handled in their order, and the receive
  // buffer gets its size back.
  bool resume_reading(const std::string& peer_id);
  // Tells the room's host that this participant joined, once more, as if it
  // had joined again (same peer id, same peer record). False also when the
  // room has no host or the participant is the host.
  bool repeat_peer_joined(const std::string& peer_id);

  ServiceLog log() const;
  // Waits until the predicate holds for the log; false if the time runs out.
  bool wait_for(const std::function<bool(const ServiceLog&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A listening socket that misbehaves below the WebSocket layer.
class RawListener {
 public:
  enum class Mode {
    // Keeps its backlog full and never accepts: connection attempts hang.
    BlackHole,
    // Accepts and never says a word.
    Silent,
    // Accepts, answers the request with an HTTP error and closes.
    HttpError,
  };
  // Listens on address:port (port 0: chosen by the system).
  RawListener(Mode mode, const std::string& address, std::uint16_t port = 0);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::uint16_t port() const;
  // TCP connections accepted so far (BlackHole: none).
  std::size_t accepted() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo_test
