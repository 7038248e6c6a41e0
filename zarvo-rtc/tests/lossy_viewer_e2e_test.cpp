// A browser viewer on a lossy link: 15 % of UDP is lost on loopback, both
// ways. The viewer asks for what it lost and gets it on the retransmission
// stream (RTX), which it counts apart, so its receiver reports still show the
// loss on the link: the rate falls below the ceiling, and the viewer keeps
// decoding.
//
// Real parts throughout: an X server showing moving noise, ffmpeg capturing
// and encoding it with x264 (so the encoder's output follows the rate), the
// session's writer, headless Chromium, and nftables dropping packets at
// random. The program runs in a network namespace of its own
// (own_network.hpp), so the rule on `lo` touches nothing else on the machine.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "chromium_viewer.hpp"
#include "own_network.hpp"
#include "session_harness.hpp"
#include "zarvo_core/protocol.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/engine/viewers.hpp"
#include "zarvo_rtc_webrtc/webrtc/async.hpp"
#include "zarvo_test/xvfb.hpp"

namespace zarvo_rtc::engine {
namespace {

using namespace std::chrono_literals;
using testing::SessionHarness;
using webrtc::testing::ChromiumViewer;
using webrtc::testing::eventually;
using zarvo_core::id::PeerId;
using Action = boost::asio::awaitable<void>;

constexpr int WIDTH = 640;
constexpr int HEIGHT = 360;
constexpr std::uint32_t CEILING_KBPS = 6000;
constexpr int LOSS_PERCENT = 15;

// Drops LOSS_PERCENT of the UDP packets that cross `lo`, at random. Packets
// on loopback pass the input hook once, so each way loses that share.
bool lose_udp_on_loopback() {
  return testing::run_tool("nft", {"add table inet zarvo_loss"}) &&
         testing::run_tool("nft", {"add chain inet zarvo_loss in { type filter hook input priority 0 ; }"}) &&
         testing::run_tool("nft", {"add rule inet zarvo_loss in iifname lo meta l4proto udp numgen random mod 100 < " +
                                       std::to_string(LOSS_PERCENT) + " drop"});
}

std::vector<EngineEvent::Bitrate> rates(const std::vector<EngineEvent>& events) {
  std::vector<EngineEvent::Bitrate> out;
  for (const auto& e : events) {
    if (const auto* b = std::get_if<EngineEvent::Bitrate>(&e)) out.push_back(*b);
  }
  return out;
}

int frames_decoded(ChromiumViewer& browser) {
  const auto stats = browser.stats();
  return stats ? stats->frames_decoded : -1;
}

TEST(LossyViewer, AChromiumViewerLosingAShareOfItsPacketsLowersTheRateAndKeepsDecoding) {
  if (!testing::no_own_network().empty()) GTEST_SKIP() << testing::no_own_network();
  ::setenv("ZARVO_NO_AUDIO", "", 1);
  auto xvfb = zarvo_test::Xvfb::start({.width = WIDTH, .height = HEIGHT, .depth = 24, .extra_args = {}});
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  auto noise = testing::show_noise(WIDTH, HEIGHT);

  const PeerId id{"chromium"};
  SessionHarness h(testing::screen_probe());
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
  h.run([id](Session& s, const ctx::EngineCtx& ctx) -> Action {
    const zarvo_core::protocol::PeerInfo info{id, std::string(id.as_str()), zarvo_core::id::Role::Guest, {}};
    auto joined = co_await viewers::add_viewer(info, s, ctx);
    EXPECT_TRUE(joined.has_value()) << to_string(joined.error());
  });
  ASSERT_TRUE(h.take_unanswered_offer().has_value());
  // The browser gets our candidates inside the offer: wait until it holds one.
  std::string offer;
  ASSERT_TRUE(eventually([&] {
    h.run([&](Session& s, const ctx::EngineCtx&) -> Action {
      offer = s.peers.at(id)->pc->local_description()->sdp;
      co_return;
    });
    return offer.find("a=candidate:") != std::string::npos;
  })) << offer;
  ASSERT_NE(offer.find(" rtx/"), std::string::npos) << "no retransmission stream offered";

  ChromiumViewer browser;
  ASSERT_EQ(browser.error(), "");
  const auto answer = browser.answer(offer);
  ASSERT_TRUE(answer.has_value()) << browser.error();
  ASSERT_NE(answer->find(" rtx/"), std::string::npos) << "the browser did not take the retransmission stream";
  h.run([&](Session& s, const ctx::EngineCtx&) -> Action {
    webrtc::PeerConnection* pc = s.peers.at(id)->pc.get();
    auto description = webrtc::answer_from_sdp(*answer);
    EXPECT_TRUE(description.has_value());
    if (!description) co_return;
    webrtc::SessionDescription* d = &*description;
    auto set = co_await webrtc::async::call<void>(
        [pc, d](auto done) { pc->set_remote_description(std::move(*d), std::move(done)); },
        boost::asio::use_awaitable);
    EXPECT_TRUE(set.has_value());
  });

  // The stream reaches the browser at the ceiling on a clean link first.
  ASSERT_TRUE(eventually([&] { return frames_decoded(browser) >= 30; }, 60s))
      << "the browser decoded " << frames_decoded(browser) << " frames";
  ASSERT_TRUE(rates(h.events()).empty()) << "the rate moved before any loss";

  ASSERT_TRUE(lose_udp_on_loopback()) << "nftables refused the rule";
  const int losses_before = h.losses();
  const auto lossy_since = std::chrono::steady_clock::now();
  std::optional<EngineEvent::Bitrate> lowered;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& r : rates(h.events())) {
          if (r.kbps < r.max_kbps) lowered = r;
        }
        return lowered.has_value();
      },
      30s))
      << "no lower rate within 30 s of the loss; " << h.losses() - losses_before << " loss reports";
  ASSERT_TRUE(lowered.has_value());
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lossy_since);
  EXPECT_EQ(lowered->max_kbps, CEILING_KBPS);
  RecordProperty("seconds_to_lower_rate", std::to_string(waited.count() / 1000.0));
  std::printf("rate %u of %u kbit/s, %.1f s after the loss began\n", lowered->kbps, lowered->max_kbps,
              waited.count() / 1000.0);

  // The browser keeps decoding through the loss, at the lower rate: two more
  // seconds of frames.
  const int at_fall = frames_decoded(browser);
  EXPECT_TRUE(eventually([&] { return frames_decoded(browser) >= at_fall + 60; }, 30s))
      << "the browser decoded " << frames_decoded(browser) - at_fall << " frames after the rate fell";

  (void)noise.kill();
  (void)noise.wait();
  ::unsetenv("ZARVO_NO_AUDIO");
}

}  // namespace
}  // namespace zarvo_rtc::engine
