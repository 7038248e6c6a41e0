// ICE servers named by host name, against a name server the test controls.
// The program runs in mount and network namespaces of its own (its main, at
// the bottom): /etc/resolv.conf there names 127.0.0.1, where a stand-in name
// server answers each query only when the test lets it. So a lookup is
// pending for exactly as long as a case wants. What is checked: a connection
// torn down while its STUN server's name is being looked up gives back every
// descriptor and thread once the lookup ends, and names looked up beforehand
// bring the STUN and TURN servers their requests at the address they name.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"
#include "zarvo_test/checks.hpp"

namespace zarvo_rtc::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::wait_for;

std::string g_no_own_namespaces;

// A UDP socket on 127.0.0.1:`port`; -1 when it cannot be bound.
int udp_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Waits up to `limit` for a datagram; its bytes, or nothing.
std::optional<std::vector<std::uint8_t>> receive(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::uint8_t> bytes(2048);
  const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
  if (n <= 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

// The stand-in name server on 127.0.0.1:53. It holds every query until the
// test releases the name it asks for; a released name is answered with
// 127.0.0.1 (its IPv4 query) or with no address (any other type), a name
// released as missing with "no such name". Later queries for a released
// name are answered at once.
class NameServer {
 public:
  NameServer() : fd_(udp_socket(53)) {
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Waits until `name` has been asked for: its lookup is then under way.
  bool asked(const std::string& name, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return asked_.contains(name); });
  }

  void release(const std::string& name, bool exists = true) {
    std::lock_guard lock(mutex_);
    released_[name] = exists;
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->name == name) {
        answer(*it, exists);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Query {
    std::vector<std::uint8_t> bytes;  // header and question
    sockaddr_in from{};
    std::string name;
    std::uint16_t type = 0;
  };

  void serve() {
    for (;;) {
      Query q;
      q.bytes.resize(512);
      socklen_t length = sizeof q.from;
      const ssize_t n = ::recvfrom(fd_, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &length);
      std::lock_guard lock(mutex_);
      if (stop_ || n <= 0) return;
      q.bytes.resize(static_cast<std::size_t>(n));
      if (!parse(q)) continue;
      asked_.insert(q.name);
      changed_.notify_all();
      if (const auto it = released_.find(q.name); it != released_.end()) {
        answer(q, it->second);
      } else {
        held_.push_back(std::move(q));
      }
    }
  }

  // Keeps the header and the one question; reads the name and the type.
  static bool parse(Query& q) {
    std::size_t at = 12;
    if (q.bytes.size() < at) return false;
    while (at < q.bytes.size() && q.bytes[at] != 0) {
      const std::size_t label = q.bytes[at];
      if (at + 1 + label > q.bytes.size()) return false;
      if (!q.name.empty()) q.name += '.';
      q.name.append(reinterpret_cast<const char*>(&q.bytes[at + 1]), label);
      at += 1 + label;
    }
    if (at + 5 > q.bytes.size()) return false;
    q.type = static_cast<std::uint16_t>(q.bytes[at + 1] << 8 | q.bytes[at + 2]);
    q.bytes.resize(at + 5);
    return true;
  }

  void answer(const Query& q, bool exists) const {
    std::vector<std::uint8_t> reply = q.bytes;
    const bool with_address = exists && q.type == 1;
    reply[2] = 0x84 | (q.bytes[2] & 0x01);    // a response, authoritative, recursion as asked
    reply[3] = 0x80 | (exists ? 0x00 : 0x03);  // recursion available; no error or no such name
    reply[4] = 0;
    reply[5] = 1;  // one question
    reply[6] = 0;
    reply[7] = with_address ? 1 : 0;
    for (std::size_t i = 8; i < 12; ++i) reply[i] = 0;
    if (with_address) {
      // The question's name (by pointer), A, IN, 60 s, four bytes: 127.0.0.1.
      const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      reply.insert(reply.end(), std::begin(record), std::end(record));
    }
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
  }

  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::set<std::string> asked_;
  std::map<std::string, bool> released_;
  std::vector<Query> held_;
};

CodecCapability opus() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}; }

Configuration with_servers(std::vector<std::string> uris) {
  MediaEngine engine;
  EXPECT_TRUE(engine.register_codec(opus(), 111, MediaKind::Audio));
  auto config = testing::loopback(std::move(engine));
  config.ice_server_uris = std::move(uris);
  return config;
}

std::shared_ptr<PeerConnection> with_audio(Configuration config) {
  auto pc = PeerConnection::create(std::move(config)).value();
  EXPECT_TRUE(pc->add_track(SampleTrack::create(opus(), "audio", "zarvo")));
  return pc;
}

// A connection with one audio track that has set its offer: it gathers.
std::shared_ptr<PeerConnection> gathering(Configuration config) {
  auto pc = with_audio(std::move(config));
  auto offer = wait_for<SessionDescription>([&](auto done) { pc->create_offer(std::move(done)); });
  EXPECT_TRUE(offer);
  if (offer) {
    EXPECT_TRUE(wait_for<void>([&](auto done) { pc->set_local_description(*offer, std::move(done)); }));
  }
  return pc;
}

// Looks the servers' names up; whether they all got an answer in time.
bool looked_up(const std::vector<std::string>& uris) {
  auto answered = std::make_shared<std::promise<void>>();
  look_up_ice_servers(uris, [answered] { answered->set_value(); });
  return answered->get_future().wait_for(20s) == std::future_status::ready;
}

class IceLookupE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_no_own_namespaces.empty()) GTEST_SKIP() << g_no_own_namespaces;
    ASSERT_TRUE(names_.ok()) << "the stand-in name server cannot take 127.0.0.1:53";
  }

  NameServer names_;
};

// Torn down while its STUN server's name is looked up, a connection leaves
// no descriptor and no thread behind once the lookup ends, whether the name
// then resolves or not; and the lookup did not hold the closing up.
TEST_F(IceLookupE2e, TeardownDuringTheStunLookupLeavesNothingBehind) {
  {
    // Warm up what GStreamer and a first lookup keep for the whole process.
    names_.release("warm.zarvo.test");
    ASSERT_TRUE(looked_up({"stun://warm.zarvo.test:3478"}));
    auto warm = gathering(with_servers({"stun://warm.zarvo.test:3478"}));
    warm->close();
  }
  ASSERT_TRUE(eventually([] { return testing::thread_count() == testing::thread_count(); }));
  const int threads = testing::thread_count();
  const std::size_t descriptors = zarvo_test::open_descriptors();
  const std::string descriptors_before = zarvo_test::describe_descriptors();

  struct Case {
    std::string host;
    bool exists;
  };
  for (const Case& c : {Case{"resolves.zarvo.test", true}, Case{"missing.zarvo.test", false}}) {
    SCOPED_TRACE(c.host);
    auto pc = gathering(with_servers({"stun://" + c.host + ":3478"}));
    ASSERT_TRUE(names_.asked(c.host));
    const auto closing = std::chrono::steady_clock::now();
    pc->close();
    pc.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
    names_.release(c.host, c.exists);
  }

  EXPECT_TRUE(eventually([&] { return testing::thread_count() <= threads; }))
      << testing::thread_count() << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return zarvo_test::open_descriptors() <= descriptors; }))
      << zarvo_test::open_descriptors() << " descriptors, " << descriptors << " before:\n"
      << descriptors_before << "now:\n"
      << zarvo_test::describe_descriptors();
}

// Servers named by host name get their requests at the address the name
// resolves to: a binding request at the STUN server, an allocation request
// at the TURN server (which holds the credentials).
TEST_F(IceLookupE2e, NamedServersAreAskedAtTheirAddress) {
  const int stun = udp_socket(3478);
  const int turn = udp_socket(3479);
  ASSERT_GE(stun, 0);
  ASSERT_GE(turn, 0);
  const std::vector<std::string> servers = {"stun://stun.zarvo.test:3478",
                                             "turn://user:secret@turn.zarvo.test:3479?transport=udp"};
  names_.release("stun.zarvo.test");
  names_.release("turn.zarvo.test");
  ASSERT_TRUE(looked_up(servers));
  auto pc = gathering(with_servers(servers));
  // A STUN message: the first two bits zero, the length of what follows the
  // 20-byte header; its method in the type's low bits (binding 1, allocate 3).
  // (The agent asks for its reflexive address in the classic form, without
  // the magic cookie.)
  const auto method = [](const std::vector<std::uint8_t>& m) {
    const bool is_stun = m.size() >= 20 && (m[0] & 0xC0) == 0 && (m[2] << 8 | m[3]) + 20u == m.size();
    return is_stun ? ((m[0] & 0x3E) << 6 | (m[1] & 0xE0) >> 1 | (m[1] & 0x0F)) : -1;
  };
  const auto binding = receive(stun, 20s);
  ASSERT_TRUE(binding) << "no request at the STUN server";
  EXPECT_EQ(method(*binding), 1);
  const auto allocate = receive(turn, 20s);
  ASSERT_TRUE(allocate) << "no request at the TURN server";
  EXPECT_EQ(method(*allocate), 3);
  pc->close();
  ::close(stun);
  ::close(turn);
}

// The namespaces: mounts and network of the program's own, a resolv.conf
// that names the stand-in name server, loopback up. Done before any thread
// starts, as a namespace is a thread's own.
std::string own_namespaces() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return "needs namespaces of its own (unshare -m -n, as root)";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make its mounts private";
  char path[] = "/tmp/zarvo-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "cannot write a resolv.conf";
  ::close(fd);
  // One try with a long wait: a held query stays pending until released.
  std::ofstream(path) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  const bool mounted = ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);  // the mount keeps the file
  if (!mounted) return "cannot mount its own resolv.conf";
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &lo) == 0);
  if (s >= 0) ::close(s);
  return up ? "" : "cannot bring loopback up";
}

}  // namespace
}  // namespace zarvo_rtc::webrtc

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  zarvo_rtc::webrtc::g_no_own_namespaces = zarvo_rtc::webrtc::own_namespaces();
  return RUN_ALL_TESTS();
}
