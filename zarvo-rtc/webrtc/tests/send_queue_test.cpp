// A viewer's send queue against a socket the test opens and closes: what
// waits, what is dropped, and what the viewer gets.
#include "send_queue.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace zarvo_rtc::webrtc::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto FRAME_PERIOD = 33ms;
constexpr int KEYFRAME_EVERY = 30;  // one second at 30 frames per second

// A frame of `packets` payloads; its RTP timestamp numbers it.
QueuedFrame frame(std::uint32_t number, std::size_t packets, bool keyframe) {
  const std::shared_ptr<const std::uint8_t[]> bytes(new std::uint8_t[1]{0});
  std::vector<rtp::Payload> cut(packets, rtp::Payload{{bytes.get(), 1}, false});
  cut.back().marker = true;
  return {.payloads = rtp::Payloads(bytes, cut), .timestamp = number, .keyframe = keyframe};
}

// What a viewer receives: packets in the order the socket took them.
struct Socket {
  struct Packet {
    std::uint32_t frame = 0;
    std::uint16_t sequence = 0;
    std::size_t index = 0;
    bool last = false;
    bool keyframe = false;
  };
  std::size_t room = std::numeric_limits<std::size_t>::max();  // packets it takes per call
  std::vector<Packet> got;

  SendQueue::Transmit transmit() {
    return [this](const QueuedFrame& f, std::size_t from) {
      const std::size_t n = std::min(room, f.payloads.size() - from);
      for (std::size_t i = from; i < from + n; ++i) {
        got.push_back({f.timestamp, static_cast<std::uint16_t>(f.first_sequence + i), i, i + 1 == f.payloads.size(),
                       f.keyframe});
      }
      return n;
    };
  }
};

// Each frame the viewer got: whether it came whole, in order of arrival.
struct Arrivals {
  std::vector<std::uint32_t> order;
  std::map<std::uint32_t, std::vector<std::size_t>> packets;
};
Arrivals arrivals(const Socket& socket) {
  Arrivals a;
  for (const auto& p : socket.got) {
    if (!a.packets.contains(p.frame)) a.order.push_back(p.frame);
    a.packets[p.frame].push_back(p.index);
  }
  return a;
}

TEST(SendQueue, AnOpenSocketGetsEveryFrameAtOnceWithSequenceNumbersFromTheFirst) {
  SendQueue queue(65530);
  Socket socket;
  const auto t0 = Clock::now();
  for (std::uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(queue.push(frame(i, 3, i == 0), t0 + i * FRAME_PERIOD));
    queue.pump(t0 + i * FRAME_PERIOD, socket.transmit());
    EXPECT_EQ(queue.frames(), 0u);
  }
  ASSERT_EQ(socket.got.size(), 12u);
  for (std::size_t i = 0; i < socket.got.size(); ++i) {
    EXPECT_EQ(socket.got[i].sequence, static_cast<std::uint16_t>(65530 + i)) << "across the wrap";
    EXPECT_EQ(socket.got[i].frame, i / 3);
  }
  EXPECT_EQ(queue.counts().frames_dropped, 0u);
  EXPECT_FALSE(queue.push(QueuedFrame{}, t0)) << "a frame without packets";
}

// The socket stops taking anything in the middle of a frame for `stall`,
// while frames keep coming (a keyframe every second). One queue stalls, the
// other does not; both get the same frames.
struct StallCase {
  const char* name;
  std::chrono::milliseconds stall;
  bool drops;
};

class SendQueueStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(SendQueueStall, StaysWithinTheBoundResumesAtAKeyframeAndLeavesTheOtherViewerWhole) {
  const auto& c = GetParam();
  constexpr std::size_t PACKETS = 5;  // an access unit in several packets
  constexpr std::uint32_t FRAMES = 120;
  constexpr std::uint32_t STALL_AT = 10;
  SendQueue slow(100);
  SendQueue fast(100);
  Socket slow_socket;
  Socket fast_socket;
  const auto t0 = Clock::now();
  const auto stall_from = t0 + STALL_AT * FRAME_PERIOD;
  for (std::uint32_t i = 0; i < FRAMES; ++i) {
    const auto now = t0 + i * FRAME_PERIOD;
    const bool stalled = now >= stall_from && now < stall_from + c.stall;
    // The stall begins part-way through frame STALL_AT.
    slow_socket.room = i == STALL_AT ? 2 : stalled ? 0 : std::numeric_limits<std::size_t>::max();
    const bool key = i % KEYFRAME_EVERY == 0;
    (void)slow.push(frame(i, PACKETS, key), now);
    (void)fast.push(frame(i, PACKETS, key), now);
    slow.pump(now, slow_socket.transmit());
    fast.pump(now, fast_socket.transmit());
    // Nothing waits longer than the bound, but a frame that has started to
    // leave and waits for the socket to finish it.
    ASSERT_TRUE(slow.oldest_wait(now) <= SEND_QUEUE_BOUND || slow.front_started()) << "frame " << i;
    ASSERT_LE(slow.packets(), (SEND_QUEUE_BOUND / FRAME_PERIOD + 1) * PACKETS) << "frame " << i;
  }

  const auto fast_got = arrivals(fast_socket);
  EXPECT_EQ(fast_got.order.size(), FRAMES) << "the other viewer gets every frame";
  EXPECT_EQ(fast.counts().frames_dropped, 0u);

  const auto got = arrivals(slow_socket);
  for (std::size_t k = 1; k < got.order.size(); ++k) {
    ASSERT_LT(got.order[k - 1], got.order[k]) << "frames arrive in order";
  }
  for (const auto& [number, indexes] : got.packets) {
    ASSERT_EQ(indexes.size(), PACKETS) << "frame " << number << " arrived in part";
  }
  for (std::size_t i = 1; i < slow_socket.got.size(); ++i) {
    ASSERT_EQ(slow_socket.got[i].sequence, static_cast<std::uint16_t>(slow_socket.got[i - 1].sequence + 1))
        << "a gap in the sequence numbers";
  }
  EXPECT_EQ(slow.counts().frames_dropped > 0, c.drops);
  EXPECT_EQ(slow.counts().frames_sent, got.order.size());
  ASSERT_EQ(fast.recent_waits().size(), FRAMES);
  for (const auto wait : fast.recent_waits()) EXPECT_EQ(wait, std::chrono::nanoseconds::zero()) << "sent as written";
  EXPECT_EQ(got.order.size() + slow.counts().frames_dropped, FRAMES);
  // Every packet written is counted once, as sent or as dropped.
  EXPECT_EQ(slow.counts().packets_sent, slow_socket.got.size());
  EXPECT_EQ(slow.counts().packets_sent + slow.counts().packets_dropped, FRAMES * PACKETS);
  if (c.drops) {
    // After the frame that was on its way when the stall began, the next
    // frame the viewer gets is a keyframe.
    const auto resumed = std::find(got.order.begin(), got.order.end(), STALL_AT) + 1;
    ASSERT_NE(resumed, got.order.end());
    EXPECT_EQ(*resumed % KEYFRAME_EVERY, 0u) << "resumed at frame " << *resumed;
    EXPECT_GT(*resumed, STALL_AT + 1);
  } else {
    EXPECT_EQ(got.order.size(), FRAMES) << "a stall within the bound loses nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Stalls, SendQueueStall,
                         ::testing::Values(StallCase{"within the bound", 600ms, false},
                                           StallCase{"past the bound", 1500ms, true},
                                           StallCase{"past two keyframes", 2500ms, true}),
                         [](const ::testing::TestParamInfo<StallCase>& param) {
                           std::string name = param.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST(SendQueue, WhileWaitingForAKeyframeOtherFramesAreRefusedAndCounted) {
  SendQueue queue(1);
  Socket socket;
  socket.room = 0;
  const auto t0 = Clock::now();
  ASSERT_TRUE(queue.push(frame(0, 2, false), t0));
  queue.pump(t0, socket.transmit());
  queue.pump(t0 + SEND_QUEUE_BOUND + 1ms, socket.transmit());
  EXPECT_TRUE(queue.waiting_for_keyframe());
  EXPECT_EQ(queue.frames(), 0u);
  EXPECT_FALSE(queue.push(frame(1, 3, false), t0 + 1100ms));
  EXPECT_EQ(queue.counts().frames_dropped, 2u);
  EXPECT_EQ(queue.counts().packets_dropped, 5u);
  socket.room = std::numeric_limits<std::size_t>::max();
  EXPECT_TRUE(queue.push(frame(2, 1, true), t0 + 1200ms));
  EXPECT_FALSE(queue.waiting_for_keyframe());
  queue.pump(t0 + 1200ms, socket.transmit());
  ASSERT_EQ(socket.got.size(), 1u);
  EXPECT_TRUE(socket.got[0].keyframe);
  EXPECT_EQ(socket.got[0].sequence, 1) << "dropped frames used no sequence numbers";
}

TEST(SendQueue, AKeyframeQueuedLastSurvivesTheOverflow) {
  SendQueue queue(1);
  Socket socket;
  socket.room = 0;
  const auto t0 = Clock::now();
  ASSERT_TRUE(queue.push(frame(0, 1, false), t0));
  ASSERT_TRUE(queue.push(frame(1, 1, true), t0 + SEND_QUEUE_BOUND));
  socket.room = std::numeric_limits<std::size_t>::max();
  queue.pump(t0 + SEND_QUEUE_BOUND + 1ms, socket.transmit());
  EXPECT_FALSE(queue.waiting_for_keyframe());
  ASSERT_EQ(socket.got.size(), 1u);
  EXPECT_EQ(socket.got[0].frame, 1u);
  EXPECT_EQ(queue.counts().frames_dropped, 1u);
}

}  // namespace
}  // namespace zarvo_rtc::webrtc::detail
