// ICE servers named by host name, against a name server the test controls
// (name_server.hpp): the program's main moves it into namespaces of its own,
// so a lookup is pending for exactly as long as a case wants. What is
// checked: a connection torn down while its STUN server's name is being
// looked up gives back every descriptor and thread once the lookup ends, and
// names looked up beforehand bring the STUN and TURN servers their requests
// at the address they name.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link.hpp"
#include "name_server.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"
#include "zarvo_test/checks.hpp"

namespace zarvo_rtc::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::NameServer;
using testing::udp_socket;
using testing::wait_for;

std::string g_no_own_namespaces;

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

}  // namespace
}  // namespace zarvo_rtc::webrtc

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  zarvo_rtc::webrtc::g_no_own_namespaces = zarvo_rtc::webrtc::testing::own_namespaces();
  return RUN_ALL_TESTS();
}
