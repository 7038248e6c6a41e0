// The session's own rules, without viewers or ffmpeg: the watched track
// lists, RTCP turned into reports, signaling sends, the teardown's values,
// the bitrate follow-up and the video writer gate.
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "zarvo_rtc/codecs.hpp"
#include "zarvo_rtc/engine/bitrate.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/engine/rtcp_feedback.hpp"
#include "zarvo_rtc/engine/session.hpp"

#include "test_runtime.hpp"

namespace {

using namespace zarvo_rtc::engine;
using namespace std::chrono_literals;
using zarvo_core::id::PeerId;
using zarvo_core::protocol::ClientMsg;
namespace rtcp = zarvo_rtc::rtcp;

using zarvo_rtc::engine::testing::drain;
using zarvo_rtc::engine::testing::Runtime;

// --- watched lists ---

TEST(WatchedList, ASnapshotKeepsItsListAndTheNextOneSeesTheNewList) {
  // A subscription made before any publish sees an empty list. A snapshot keeps the list that was
  // current when it was taken, so first still holds 2 elements after the list of 3 is published.
  tracks::WatchedList<int> list;
  const auto early = list.subscribe();
  EXPECT_TRUE(early.snapshot()->empty());
  list.publish({std::make_shared<int>(1), std::make_shared<int>(2)});
  const auto first = early.snapshot();
  list.publish({std::make_shared<int>(3)});
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(*(*first)[1], 2);
  ASSERT_EQ(early.snapshot()->size(), 1u);
  // A subscription made later starts from the current list.
  EXPECT_EQ(*(*list.subscribe().snapshot())[0], 3);
}

// --- RTCP reports ---

TEST(RtcpFeedback, ReportsOfACompoundPacket) {
  const PeerId v{"v1"};
  // Builds one ReceiverReport with a block per loss fraction, all of them for ssrc 1.
  auto rr = [](std::initializer_list<std::uint8_t> losses) {
    rtcp::ReceiverReport r{.ssrc = 9, .reports = {}};
    for (auto l : losses) r.reports.push_back({.ssrc = 1, .fraction_lost = l});
    return rtcp::Packet{r};
  };
  const rtcp::Packet remb = rtcp::ReceiverEstimatedMaximumBitrate{.sender_ssrc = 9, .bitrate = 2.5e6f, .ssrcs = {1}};
  struct Case {
    const char* name;
    std::vector<rtcp::Packet> packets;
    std::vector<ctx::RtcpReport> expected;
  };
  // Blocks 0, 30 and 12 give one Loss carrying the largest fraction, 30. Zero fractions or no
  // blocks give nothing, PLI, FIR and NACK give no report, and sender report blocks are skipped
  // even at 90.
  const std::vector<Case> cases{
      {"largest fraction of the blocks", {rr({0, 30, 12})}, {ctx::RtcpReport::Loss{v, 30}}},
      {"all blocks without loss", {rr({0, 0})}, {}},
      {"no block", {rr({})}, {}},
      {"loss then estimate, in packet order", {rr({40}), remb}, {ctx::RtcpReport::Loss{v, 40}, ctx::RtcpReport::Remb{v, 2.5e6f}}},
      {"key frame requests",
       {rtcp::PictureLossIndication{9, 1}, rtcp::FullIntraRequest{9, 1, {{1, 3}}}, rtcp::TransportLayerNack{9, 1, {{5, 0}}}},
       {}},
      {"sender report blocks are not receiver loss",
       {rtcp::SenderReport{.ssrc = 9, .reports = {{.ssrc = 1, .fraction_lost = 90}}}},
       {}},
  };
  for (const auto& c : cases) {
    // Without a fold callback, reports_of reports the fractions as the packets carry them.
    EXPECT_EQ(rtcp_feedback::reports_of(v, c.packets), c.expected) << c.name;
  }
}

// The send queue's drops are folded into each receiver report that has a
// block, once per report, whatever the report itself says.
TEST(RtcpFeedback, EachReceiverReportIsFoldedOnce) {
  const PeerId v{"v1"};
  auto rr = [](std::initializer_list<std::uint8_t> losses) {
    rtcp::ReceiverReport r{.ssrc = 9, .reports = {}};
    for (auto l : losses) r.reports.push_back({.ssrc = 1, .fraction_lost = l});
    return rtcp::Packet{r};
  };
  struct Case {
    const char* name;
    std::vector<rtcp::Packet> packets;
    std::uint8_t folded;  // what the fold gives
    std::vector<std::uint8_t> seen;
    std::vector<ctx::RtcpReport> expected;
  };
  // folded is what the fold returns for every report, and seen is what it was given, the largest
  // block fraction. For rr({3, 30}) the fold sees 30 and returns 90, so Loss 90 is reported; a
  // fold result of 0 reports nothing.
  const std::vector<Case> cases{
      {"a report without loss becomes one", {rr({0, 0})}, 60, {0}, {ctx::RtcpReport::Loss{v, 60}}},
      {"the largest fraction is folded", {rr({3, 30})}, 90, {30}, {ctx::RtcpReport::Loss{v, 90}}},
      {"a fold to 0 reports nothing", {rr({0})}, 0, {0}, {}},
      {"each report of a compound packet", {rr({5}), rr({7})}, 40, {5, 7},
       {ctx::RtcpReport::Loss{v, 40}, ctx::RtcpReport::Loss{v, 40}}},
      {"no block: no report, no fold", {rr({})}, 60, {}, {}},
      {"other packets are not folded",
       {rtcp::SenderReport{.ssrc = 9, .reports = {{.ssrc = 1, .fraction_lost = 90}}},
        rtcp::TransportLayerNack{9, 1, {{5, 0}}}},
       60, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> seen;
    // Called once per receiver report that has at least one block; a report with no blocks, or any
    // other packet type, never reaches it.
    const auto fold = [&](std::uint8_t reported) {
      seen.push_back(reported);
      return c.folded;
    };
    EXPECT_EQ(rtcp_feedback::reports_of(v, c.packets, fold), c.expected) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

// --- Session::send ---

TEST(SessionSend, DropsWithoutConnectionQueuesWithOneAndFailsOnceTheWriterIsGone) {
  Runtime rt;
  // The session starts with no signaling sender, so send succeeds and the message goes nowhere.
  Session session(rt.executor(), {});
  EXPECT_TRUE(rt.run(session.send(ClientMsg::Bye{})).has_value());

  // Once a sender is installed, send queues the Bye on this 32-slot channel, and the test reads it
  // back.
  auto [tx, rx] = zarvo_core::channel::BoundedChannel<ClientMsg>::create(32);
  session.signaling.tx = tx;
  EXPECT_TRUE(rt.run(session.send(ClientMsg::Bye{})).has_value());
  EXPECT_EQ(rx.try_receive().value(), ClientMsg(ClientMsg::Bye{}));

  { auto writer_gone = std::move(rx); }
  // With the receiving end dropped, send fails with a "signaling closed" error instead of dropping
  // the message quietly.
  const auto failed = rt.run(session.send(ClientMsg::Bye{}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_string(failed.error()), "signaling closed");
}

// --- end_session ---

TEST(EndSession, ReturnsAFreshSessionToIdleChangingOnlyWhatTeardownOwns) {
  Runtime rt;
  Session session(rt.executor(), {});
  session.width = 1280;
  session.user_name = "host";
  session.pipeline_kbps = 7000;
  // Teardown on a fresh session leaves epoch and generation at 1 and the state Idle, and clears
  // the start, join, room and peer fields.
  rt.run(end_session(session));

  EXPECT_EQ(session.epoch, 1u);
  EXPECT_EQ(session.generation, 1u);
  EXPECT_EQ(session.state, SessionState::Idle);
  EXPECT_FALSE(session.starting || session.joining || session.pending_kbps || session.room || session.peer_id);
  // The controller comes back at 10000 kbps for max, target and the session rate, and the
  // reconnect backoff goes back to 2 s.
  EXPECT_EQ(session.abr.max_kbps, 10000u);
  EXPECT_EQ(session.abr.target_kbps, 10000u);
  EXPECT_EQ(session.kbps, 10000u);
  EXPECT_EQ(session.reconnect_backoff, 2s);
  // Kept for the next go-live.
  EXPECT_EQ(session.width, 1280u);
  EXPECT_EQ(session.user_name, "host");
  EXPECT_EQ(session.pipeline_kbps, 7000u);
}

TEST(EndSession, ResetsTheControllerToItsCeilingClampedAndSaysByeOnTheConnection) {
  Runtime rt;
  struct Case {
    std::uint32_t max;
    std::uint32_t expected;
  };
  // The ceiling is clamped into 2500..50000: 60000 gives 50000, 1000 gives 2500, and 20000 stays.
  // Target and the session rate take the clamped value.
  for (const Case c : {Case{60000, 50000}, Case{1000, 2500}, Case{20000, 20000}}) {
    Session session(rt.executor(), {});
    session.state = SessionState::Live;
    session.abr.max_kbps = c.max;
    session.abr.target_kbps = 4000;
    session.abr.viewers[PeerId{"v"}] = 4000;
    session.abr.last_change = zarvo_rtc::abr::Clock::now();
    session.pending_kbps = 3000;
    auto [tx, rx] = zarvo_core::channel::BoundedChannel<ClientMsg>::create(32);
    auto [server_tx, server_rx] = zarvo_core::channel::BoundedChannel<zarvo_core::protocol::ServerMsg>::create(32);
    session.signaling.tx = tx;
    session.signaling.rx.emplace(std::move(server_rx));
    { auto only_the_session_sends = std::move(tx); }
    // end_session sends Bye on the connection and then drops both halves of signaling. Because the
    // session held the last sender, the receiver gets Bye and then Closed.
    rt.run(end_session(session));

    EXPECT_EQ(session.abr.max_kbps, c.expected);
    EXPECT_EQ(session.abr.target_kbps, c.expected);
    EXPECT_EQ(session.kbps, c.expected);
    EXPECT_TRUE(session.abr.viewers.empty());
    EXPECT_FALSE(session.abr.last_change.has_value());
    EXPECT_FALSE(session.pending_kbps.has_value());
    EXPECT_FALSE(session.signaling.tx.has_value());
    EXPECT_FALSE(session.signaling.rx.has_value());
    EXPECT_EQ(rx.try_receive().value(), ClientMsg(ClientMsg::Bye{}));
    // The session's sender was the last one: the connection's queue is closed.
    EXPECT_EQ(rx.try_receive().error(), zarvo_core::channel::TryReceiveError::Closed);
  }
}

// --- bitrate ---

class Bitrate : public ::testing::Test {
 protected:
  // Builds the event channel and engine ctx as the pipeline fixture does; coroutines here run
  // through Runtime instead of the fixture's own threads.
  Bitrate() {
    auto [events, view] = EventChannel::create();
    view_.emplace(std::move(view));
    auto [ctx, rx] = ctx::make_engine_ctx(std::move(events));
    ctx_ = std::move(ctx);
    rx_.emplace(std::move(rx));
  }
  Runtime rt_;
  std::optional<EventReceiver> view_;
  ctx::EngineCtx ctx_;
  std::optional<ctx::EngineReceivers> rx_;
  // No ffmpeg: every start fails fast with FfmpegNotFound.
  Session session_{rt_.executor(), zarvo_media::probe::MediaProbe{}};

  // Polls every 10 ms, up to 500 times (about 5 s), and on timeout fails the test with a
  // generation-0 Failed report.
  ctx::PipelineReport next_report() {
    for (int i = 0; i < 500; ++i) {
      if (auto r = rx_->pipeline_rx.try_receive()) return std::move(*r);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no pipeline report";
    return ctx::PipelineReport{0, ctx::PipelineReport::Failed{zarvo_media::Error{zarvo_media::Error::Other{"none"}}}};
  }
};

TEST_F(Bitrate, IdleSessionReportsTheChangeButStartsNothing) {
  // In Idle the change updates kbps and emits a Notice plus a Bitrate event with the 10000 cap,
  // but generation stays 0, so no pipeline is started.
  pipeline::retarget_bitrate(session_, 7000, ctx_);
  EXPECT_EQ(session_.kbps, 7000u);
  EXPECT_EQ(session_.generation, 0u);
  EXPECT_EQ(drain(*view_), (std::vector<EngineEvent>{EngineEvent::Notice{"abr 10000 → 7000 kbps (cap 10000)"},
                                                     EngineEvent::Bitrate{7000, 10000}}));
}

TEST_F(Bitrate, AChangeDuringAStartWaitsAndOtherwiseRestartsThePipeline) {
  // While a start is under way the new rate waits in pending_kbps and generation does not move.
  // Once starting is clear, a change restarts at once: generation 1, starting set, and the
  // pipeline rate at 4900.
  session_.state = SessionState::Live;
  session_.starting = true;
  pipeline::retarget_bitrate(session_, 7000, ctx_);
  EXPECT_EQ(session_.pending_kbps, 7000u);
  EXPECT_EQ(session_.generation, 0u);

  session_.starting = false;
  session_.pending_kbps.reset();
  pipeline::retarget_bitrate(session_, 4900, ctx_);
  EXPECT_EQ(session_.generation, 1u);
  EXPECT_TRUE(session_.starting);
  EXPECT_EQ(session_.pipeline_kbps, 4900u);
  const auto report = next_report();
  EXPECT_EQ(report.generation, 1u);
}

// A start that failed must not leave its deferred change behind: the next
// start already uses the newer target, and its Started report must not apply
// the older one over it.
TEST_F(Bitrate, AFailedStartDropsTheDeferredChange) {
  session_.state = SessionState::Live;
  // In Live the first change starts generation 1 and sets starting. The second finds starting set
  // and waits as pending; the empty probe makes start 1 fail.
  pipeline::retarget_bitrate(session_, 7000, ctx_);  // start 1
  pipeline::retarget_bitrate(session_, 6000, ctx_);  // waits for start 1
  EXPECT_EQ(session_.pending_kbps, 6000u);
  // Handling the Failed report clears both starting and pending_kbps, and the last event is the
  // ffmpeg-not-found Fault.
  rt_.run(pipeline::handle_pipeline_report(session_, next_report(), ctx_));
  EXPECT_FALSE(session_.starting);
  EXPECT_FALSE(session_.pending_kbps.has_value());
  const auto events = drain(*view_);
  EXPECT_EQ(events.back(), EngineEvent(EngineEvent::Fault{"ffmpeg not found next to the app or on PATH"}));

  // With starting set by hand, 4200 is deferred; the start that follows picks up 4200 as its rate
  // and clears pending_kbps.
  session_.starting = true;  // a later start under way, then a newer change
  pipeline::retarget_bitrate(session_, 4200, ctx_);
  session_.starting = false;
  pipeline::start_pipeline(session_, ctx_);
  EXPECT_EQ(session_.pipeline_kbps, 4200u);
  EXPECT_FALSE(session_.pending_kbps.has_value()) << "a start takes every waiting change with it";
}

TEST_F(Bitrate, LossOfAViewerTheSessionNoLongerHoldsIsIgnored) {
  session_.state = SessionState::Live;
  // Only "here" is a held peer, so the Loss from "gone" is ignored. Neither report changes the
  // viewers, the 10000 rate or the events.
  session_.peers[PeerId{"here"}] = std::make_shared<zarvo_rtc::engine::peer::Peer>();
  const auto now = zarvo_rtc::abr::Clock::now();
  bitrate::handle_rtcp_report(session_, ctx::RtcpReport::Loss{PeerId{"gone"}, 200}, ctx_, now);
  bitrate::handle_rtcp_report(session_, ctx::RtcpReport::Remb{PeerId{"here"}, 1e5f}, ctx_, now);
  EXPECT_TRUE(session_.abr.viewers.empty());
  EXPECT_EQ(session_.kbps, 10000u);
  EXPECT_TRUE(drain(*view_).empty());

  // A loss of 200 from a held viewer brings its rate from 10000 down to 7000. That lowers the
  // session rate and bumps generation to 1.
  bitrate::handle_rtcp_report(session_, ctx::RtcpReport::Loss{PeerId{"here"}, 200}, ctx_, now);
  EXPECT_EQ(session_.abr.viewers.at(PeerId{"here"}), 7000u);
  EXPECT_EQ(session_.kbps, 7000u);
  EXPECT_EQ(session_.generation, 1u) << "the change restarts the pipeline";
  (void)next_report();
}

// --- the video writer gate ---

// Frames of a replaced writer never reach the tracks, even those already
// queued: the outputs count the frames written.
TEST(VideoWriter, AReplacedWriterWritesNothingMore) {
  Runtime rt;
  using zarvo_media::probe::VideoCodec;
  // frames_written on this output counts the frames that actually reach it through a writer.
  auto out = zarvo_rtc::video_out::VideoOut::create(zarvo_rtc::codecs::video_capability(VideoCodec::Hevc),
                                                    VideoCodec::Hevc);
  tracks::WatchedList<zarvo_rtc::video_out::VideoOut> list;
  list.publish({out});
  // Both writers share one gate; spawning the second writer on it makes the first one stop
  // writing.
  auto gate = std::make_shared<WriterGate>();
  auto [events, view] = EventChannel::create();
  // One small NAL unit: one RTP packet per frame.
  const zarvo_media::encode::EncodedFrame frame{
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x10}),
      true, 33ms};
  auto written = [&] { return out->frames_written.load(); };
  // Polls up to 300 times at 10 ms (about 3 s) and returns the final result of the check.
  auto eventually = [](auto done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };

  auto [old_tx, old_rx] = zarvo_core::channel::BoundedChannel<zarvo_media::encode::EncodedFrame>::create(24);
  pipeline::spawn_video_writer(rt.executor(), std::move(old_rx), list.subscribe(), events, gate);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(old_tx.send_blocking(frame));
  ASSERT_TRUE(eventually([&] { return written() == 3; }));

  auto [new_tx, new_rx] = zarvo_core::channel::BoundedChannel<zarvo_media::encode::EncodedFrame>::create(24);
  // After the replacement, the frame sent on the old channel is not written, so the count reaches
  // 5 only through the two new frames.
  pipeline::spawn_video_writer(rt.executor(), std::move(new_rx), list.subscribe(), events, gate);
  (void)old_tx.send_blocking(frame);  // still queued from the old encoder
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(new_tx.send_blocking(frame));
  ASSERT_TRUE(eventually([&] { return written() == 5; }));
  // The old writer ended at its first frame after the replacement.
  EXPECT_TRUE(eventually([&] { return !old_tx.send_blocking(frame); }));
  // After a short pause the count is still 5, so the frame that was still queued from the old
  // encoder never reached the output.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(written(), 5);
}

}  // namespace
