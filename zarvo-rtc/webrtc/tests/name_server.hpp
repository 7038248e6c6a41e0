#pragma once
// Host names in a test, against a name server the test controls. A program
// calls own_namespaces() from its main before any thread starts: it then runs
// in mount and network namespaces of its own, whose /etc/resolv.conf names
// 127.0.0.1, where a NameServer answers each query only when the test
// releases the name. So a lookup is pending for exactly as long as a test
// wants; the namespaces are inherited by the program's children.
//
//   // main:  g_no_own_namespaces = own_namespaces();   // "" or why not
//   NameServer names;
//   start_a_lookup_of("held.zarvo.test");
//   names.asked("held.zarvo.test");           // the lookup is under way
//   names.release("held.zarvo.test");         // answered with 127.0.0.1
//   names.release("gone.zarvo.test", false);  // answered "no such name"
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace zarvo_rtc::webrtc::testing {

// Mount and network namespaces of the calling program's own, a resolv.conf
// there that names 127.0.0.1 with one try and a long wait (a held query stays
// pending until released), loopback up. Call it before any thread starts, as
// a namespace is a thread's own. "" when done, else why it could not be (a
// test then skips with that reason).
std::string own_namespaces();

// A UDP socket on 127.0.0.1:`port`; -1 when it cannot be bound.
int udp_socket(std::uint16_t port);

// The stand-in name server on 127.0.0.1:53. It holds every query until the
// test releases the name it asks for; a released name is answered with
// 127.0.0.1 (its IPv4 query) or with no address (any other type), a name
// released as missing with "no such name". Later queries for a released
// name are answered at once.
class NameServer {
 public:
  NameServer();
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Waits until `name` has been asked for: its lookup is then under way.
  bool asked(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20));

  void release(const std::string& name, bool exists = true);

 private:
  struct Query {
    std::vector<std::uint8_t> bytes;  // header and question
    sockaddr_in from{};
    std::string name;
    std::uint16_t type = 0;
  };

  void serve();
  // Keeps the header and the one question; reads the name and the type.
  static bool parse(Query& q);
  void answer(const Query& q, bool exists) const;

  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::set<std::string> asked_;
  std::map<std::string, bool> released_;
  std::vector<Query> held_;
};

}  // namespace zarvo_rtc::webrtc::testing
