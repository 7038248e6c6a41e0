/*
 * Checks that a PipelineReport holding a freshly started ffmpeg pipeline is refused by a pipeline
 * channel whose receiving end is already gone, and that the real ffmpeg child ends with it. An
 * io_context on its own thread runs the spawn coroutine while the test blocks on that coroutine's
 * future, then counts ffmpeg children before and after the send.
 */
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "zarvo_rtc/engine/ctx.hpp"
#include "zarvo_test/checks.hpp"

namespace {

using namespace zarvo_rtc::engine;
using namespace zarvo_rtc::engine::ctx;
namespace encode = zarvo_media::encode;
namespace probe = zarvo_media::probe;

// A report carrying a started pipeline, sent after the main loop has ended,
// is dropped, and dropping it kills the real ffmpeg child inside it.
TEST(PipelineReport, StartedPipelineDroppedUnreceivedLeavesNoFfmpeg) {
  boost::asio::io_context io;
  // The work guard keeps io.run() from returning while nothing is queued; it is released at the
  // end so the runner thread can be joined.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  auto [events, view] = EventChannel::create();
  // The receiving side is destroyed at once in the next block, so every later send on
  // ctx.pipeline_tx has no receiver.
  auto [ctx, rx] = make_engine_ctx(std::move(events));
  { auto gone = std::move(rx); }

  probe::MediaProbe media;
  media.ffmpeg_found = true;
  media.capture = probe::CaptureBackend::TestSrc;
  media.h264_encoder = probe::EncoderBackend::X264;
  const encode::EncodeSettings settings{.width = 320, .height = 240, .fps = 15, .kbps = 2500,
                                        .gop = 15, .codec = probe::VideoCodec::H264,
                                        .test_source = true};
  std::optional<PipelineReport> report;
  // use_future plus get() blocks the test thread until the pipeline has spawned or failed to.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto started = co_await encode::FfmpegPipeline::spawn(media, settings);
        if (started) {
          report.emplace(PipelineReport{
              1, PipelineReport::Started{std::move(started->first), std::move(started->second)}});
        }
      },
      boost::asio::use_future)
      .get();
  ASSERT_TRUE(report.has_value());
  // Exactly one ffmpeg child proves the spawn really started a process, so its absence afterwards
  // means something.
  ASSERT_EQ(zarvo_test::children_named("ffmpeg").size(), 1u);

  // The following check runs with report still engaged and without waiting, so the failed send
  // must already have ended the moved-in pipeline's ffmpeg.
  EXPECT_FALSE(ctx.pipeline_tx.send(std::move(*report)));
  EXPECT_TRUE(zarvo_test::children_named("ffmpeg").empty()) << "ffmpeg outlived the dropped report";
  report.reset();

  // Releasing the guard lets io.run() return once no work is left, so join does not hang.
  work.reset();
  runner.join();
}

}  // namespace
