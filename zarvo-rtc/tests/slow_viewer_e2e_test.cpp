// One viewer behind a link slower than the stream: its send queue drops
// frames, the drops reach the bitrate controller through its receiver
// reports, the rate falls for everyone, and then that viewer's drops stop
// while the other viewers lose nothing.
//
// Real parts throughout: an X server showing moving noise (so that the
// encoder's output follows the rate it is given), ffmpeg capturing and
// encoding it, the session's writer, GStreamer receivers on loopback, and a
// token bucket in the kernel (nftables) on the slow viewer's UDP ports.
// The program runs in a network namespace of its own (own_network.hpp), so
// that the bucket on `lo` touches nothing else on the machine.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "own_network.hpp"
#include "session_harness.hpp"
#include "zarvo_core/process.hpp"
#include "zarvo_core/protocol.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/engine/viewers.hpp"
#include "zarvo_test/xvfb.hpp"

namespace zarvo_rtc::engine {
namespace {

using namespace std::chrono_literals;
using testing::SessionHarness;
using webrtc::testing::eventually;
using webrtc::testing::GstReceiver;
using zarvo_core::id::PeerId;
using Action = boost::asio::awaitable<void>;

constexpr int WIDTH = 640;
constexpr int HEIGHT = 360;
// The ceiling, and the bucket of the slow viewer: below the stream (with
// RTP, SRTP and UDP headers about 5 % above the encoder's rate) at the
// ceiling and at the controller's first step down (0.7 of it, 5600), above it
// at the second (3920) and every step below.
constexpr std::uint32_t CEILING_KBPS = 8000;
constexpr std::uint32_t BUCKET_KBPS = 4600;
// Frames in a row the slow viewer must get without a drop once the rate has
// fallen: five seconds, several keyframe intervals and queue bounds.
constexpr std::uint64_t CLEAN_RUN = 150;

// Packets this namespace sends to `ports` pass a token bucket of `kbps`
// (nftables `limit`, on the output hook): a send beyond it is refused at
// once, as a socket whose link cannot take more refuses it, so the packets
// wait in the viewer's send queue and none is lost on the way. The viewer's
// own reports then show no loss: only the queue's drops can tell the
// controller.
bool limit_ports(const std::vector<int>& ports, std::uint32_t kbps) {
  if (ports.empty()) return false;
  std::string set;
  for (const int port : ports) set += (set.empty() ? "" : ", ") + std::to_string(port);
  // The burst holds a whole segmented send (up to 64 KiB) and a few frames.
  const std::string rule = "add rule inet zarvo_slow out udp dport { " + set + " } limit rate over " +
                           std::to_string(kbps / 8) + " kbytes/second burst 200000 bytes drop";
  return testing::run_tool("nft", {"add table inet zarvo_slow"}) &&
         testing::run_tool("nft", {"add chain inet zarvo_slow out { type filter hook output priority 0 ; }"}) &&
         testing::run_tool("nft", {rule});
}

// Gives this process's UDP sockets bound to `ports` (the receivers') room
// for seconds of the stream: a receiving thread that a busy machine starves
// for a moment then loses nothing, so that the viewers' own reports show no
// loss and only the send queue's drops can lower the rate. How many it found.
int widen_receive_buffers(const std::vector<int>& ports) {
  constexpr int ROOM = 8 << 20;
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int type = 0;
    socklen_t type_size = sizeof type;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_DGRAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET ||
        std::ranges::find(ports, ntohs(address.sin_port)) == ports.end()) {
      continue;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ROOM, sizeof ROOM) == 0) ++found;
  }
  return found;
}

template <class T>
std::vector<T> of_kind(const std::vector<EngineEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
  }
  return out;
}

int starts(const std::vector<EngineEvent>& events) {
  return static_cast<int>(std::ranges::count_if(of_kind<EngineEvent::Notice>(events), [](const auto& n) {
    return n.text.starts_with("encode started");
  }));
}

// Each viewer's send statistics (zero for one not yet bound), read on the loop.
std::map<PeerId, webrtc::SendStats> send_stats(SessionHarness& h) {
  std::map<PeerId, webrtc::SendStats> out;
  h.run([&out](Session& s, const ctx::EngineCtx&) -> Action {
    for (const auto& [id, peer] : s.peers) {
      out[id] = peer->video->track()->send_stats();
    }
    co_return;
  });
  return out;
}

TEST(SlowViewer, ItsDropsLowerTheRateUntilTheyStopAndTheOthersLoseNothing) {
  if (!testing::no_own_network().empty()) GTEST_SKIP() << testing::no_own_network();
  ::setenv("ZARVO_NO_AUDIO", "", 1);
  auto xvfb = zarvo_test::Xvfb::start({.width = WIDTH, .height = HEIGHT, .depth = 24, .extra_args = {}});
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  auto noise = testing::show_noise(WIDTH, HEIGHT);

  const PeerId slow{"slow"};
  const std::vector<PeerId> others{PeerId{"fast1"}, PeerId{"fast2"}};
  SessionHarness h(testing::screen_probe());
  auto& slow_receiver = h.receiver(slow, GstReceiver::Options{.decode = false});
  for (const auto& id : others) h.receiver(id, GstReceiver::Options{.decode = false});
  h.run([](Session& s, const ctx::EngineCtx& ctx) -> Action {
    s.state = SessionState::Starting;
    s.width = WIDTH;
    s.height = HEIGHT;
    s.fps = 30;
    s.kbps = CEILING_KBPS;
    s.abr = abr::Abr(CEILING_KBPS);
    pipeline::start_pipeline(s, ctx);
    co_return;
  });
  for (const auto& id : std::vector<PeerId>{slow, others[0], others[1]}) {
    h.run([id](Session& s, const ctx::EngineCtx& ctx) -> Action {
      const zarvo_core::protocol::PeerInfo info{id, std::string(id.as_str()), zarvo_core::id::Role::Guest, {}};
      auto joined = co_await viewers::add_viewer(info, s, ctx);
      EXPECT_TRUE(joined.has_value()) << to_string(joined.error());
    });
  }
  std::vector<int> receiver_ports;
  ASSERT_TRUE(eventually([&] {
    receiver_ports.clear();
    for (const auto& id : std::vector<PeerId>{slow, others[0], others[1]}) {
      const auto ports = h.receiver_udp_ports(id);
      if (ports.empty()) return false;
      receiver_ports.insert(receiver_ports.end(), ports.begin(), ports.end());
    }
    return true;
  })) << "a receiver gathered no candidate";
  ASSERT_GE(widen_receive_buffers(receiver_ports), 3) << "the receivers' sockets were not found";
  // Everyone gets the stream at the ceiling before the slow viewer's link narrows.
  ASSERT_TRUE(eventually(
      [&] {
        const auto stats = send_stats(h);
        return stats.size() == 3 && std::ranges::all_of(stats, [](const auto& s) { return s.second.frames_sent >= 30; });
      },
      60s))
      << "the viewers did not all get the stream";
  ASSERT_TRUE(slow_receiver.other_rtp_buffers() > 0);
  ASSERT_TRUE(limit_ports(h.receiver_udp_ports(slow), BUCKET_KBPS)) << "nftables refused the token bucket";

  // The slow viewer's queue drops frames, and then the rate falls: its drops
  // reached the controller. (On a busy machine the viewers' own reports may
  // have lowered the rate once already; the stream still exceeds the bucket
  // after one step down, so the drops come all the same.)
  std::size_t rates_before = 0;
  int starts_before = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const auto events = h.events();
        rates_before = of_kind<EngineEvent::Bitrate>(events).size();
        starts_before = starts(events);
        return send_stats(h)[slow].frames_dropped > 0;
      },
      60s))
      << "the slow viewer never dropped a frame";
  ASSERT_TRUE(eventually([&] { return of_kind<EngineEvent::Bitrate>(h.events()).size() > rates_before; }, 60s))
      << "the rate did not fall after the slow viewer dropped; " << h.losses() << " loss reports";
  ASSERT_TRUE(eventually([&] { return starts(h.events()) > starts_before; }, 60s)) << "no restart at the lower rate";
  const auto at_fall = send_stats(h);

  // Then the slow viewer's queue drops no more: a long run of frames sent
  // with no drop among them (a drop starts the run again, and lowers the
  // rate again once the controller's hold is over).
  webrtc::SendStats mark = at_fall.at(slow);
  webrtc::SendStats now = mark;
  EXPECT_TRUE(eventually(
      [&] {
        now = send_stats(h)[slow];
        if (now.frames_dropped != mark.frames_dropped) mark = now;
        return now.frames_sent >= mark.frames_sent + CLEAN_RUN;
      },
      90s))
      << "the slow viewer still drops: " << now.frames_dropped - at_fall.at(slow).frames_dropped
      << " frames since the rate fell";

  // The others lost nothing in their queues, before or after, and kept
  // getting the stream.
  const auto end = send_stats(h);
  for (const auto& id : others) {
    EXPECT_EQ(end.at(id).frames_dropped, 0u) << id.as_str();
    EXPECT_GE(end.at(id).frames_sent, at_fall.at(id).frames_sent + CLEAN_RUN) << id.as_str();
  }
  (void)noise.kill();
  (void)noise.wait();
  ::unsetenv("ZARVO_NO_AUDIO");
}

}  // namespace
}  // namespace zarvo_rtc::engine
