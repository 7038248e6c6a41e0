#include "zarvo_rtc/video_out.hpp"

#include <gtest/gtest.h>

#include "zarvo_rtc/codecs.hpp"

namespace zarvo_rtc::video_out {
namespace {

using namespace std::chrono_literals;

// Every codec leaves as RTP payloads that we cut, once per frame for all viewers.
TEST(VideoOut, EveryCodecGetsAnRtpTrack) {
  for (const auto codec : {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}) {
    const auto capability = codecs::video_capability(codec);
    const auto out = VideoOut::create(capability, codec);
    ASSERT_NE(out->track(), nullptr) << debug_string(codec);
    EXPECT_EQ(out->codec(), codec);
    EXPECT_EQ(out->track()->id(), "video");
    EXPECT_EQ(out->track()->stream_id(), "zarvo");
    EXPECT_EQ(out->track()->capability(), capability);
    EXPECT_EQ(out->last_timestamp.load(), 0u);
    EXPECT_EQ(out->frames_written.load(), 0u);
  }
}

TEST(RtpTimestamp, NinetyKilohertzRoundedAndWrapping) {
  const std::pair<std::chrono::nanoseconds, std::uint32_t> cases[] = {
      {0ns, 0},
      {-1ms, 0},
      {1s, 90000},
      {5555ns, 0},      // 0.49995 of a tick
      {5556ns, 1},      // 0.50004 of a tick
      {33333333ns, 3000},
      {2s + 11111ns, 180001},
      {47721s, 4294890000u},
      {47722s, 12704},  // 4294980000 ticks, past 2^32
  };
  for (const auto& [elapsed, ts] : cases) EXPECT_EQ(rtp_timestamp(elapsed), ts) << elapsed.count();
}

TEST(RtpTimestamp, ClaimedTimestampsAlwaysMoveForward) {
  struct Case {
    std::uint32_t last;
    std::uint32_t computed;
    std::uint32_t claimed;
  };
  const Case cases[] = {
      {0, 0, 1},                      // the first frame of a new output
      {5, 9, 9},
      {9, 9, 10},                     // two frames in one tick
      {100, 50, 101},
      {0xFFFFFFFF, 0xFFFFFFFF, 0},    // wraps
      {0xFFFFFFF0, 0x10, 0x10},       // after the wrap is later
  };
  for (const auto& c : cases) {
    std::atomic<std::uint32_t> last{c.last};
    EXPECT_EQ(claim_timestamp(last, c.computed), c.claimed) << c.last << " " << c.computed;
    EXPECT_EQ(last.load(), c.claimed);
  }
}

// A frame on an RTP track that is not attached yet is still counted and
// takes its first timestamp.
TEST(WriteVideoFrame, RtpTrackCountsFramesAndTimestamps) {
  const auto out = VideoOut::create(codecs::video_capability(VideoCodec::Hevc), VideoCodec::Hevc);
  // VPS, SPS, PPS and a slice of 3000 bytes: 3 single packets and 3 fragments.
  auto frame = std::make_shared<std::vector<std::uint8_t>>();
  for (const std::uint8_t type : {32, 33, 34}) frame->insert(frame->end(), {0, 0, 0, 1, static_cast<std::uint8_t>(type << 1), 1, 7});
  frame->insert(frame->end(), {0, 0, 0, 1, 19 << 1, 1});
  frame->resize(frame->size() + 2998, 0x55);
  OutgoingFrame outgoing(frame);
  write_video_frame(*out, outgoing);
  EXPECT_EQ(out->frames_written.load(), 1u);
  EXPECT_EQ(out->last_timestamp.load(), 1u) << "no time since the origin: 0, moved past 0";

  // AV1 that does not parse sends nothing.
  const auto av1 = VideoOut::create(codecs::video_capability(VideoCodec::Av1), VideoCodec::Av1);
  OutgoingFrame unreadable(std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xB2, 0}));
  write_video_frame(*av1, unreadable);
  EXPECT_EQ(av1->frames_written.load(), 0u);
  EXPECT_EQ(av1->last_timestamp.load(), 0u);
}

// A frame is cut once per codec, however many outputs it is written to.
TEST(OutgoingFrame, CutsOncePerCodec) {
  auto au = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 1, 0x65, 1, 2, 3});
  OutgoingFrame frame(au);
  const auto& first = frame.payloads(VideoCodec::H264);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(frame.payloads(VideoCodec::H264).buffer(), first.buffer()) << "the same cut, not a new one";
  EXPECT_EQ(frame.payloads(VideoCodec::Hevc).size(), 1u) << "another codec gets its own cut";
}

}  // namespace
}  // namespace zarvo_rtc::video_out
