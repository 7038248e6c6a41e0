// The video pipeline driver with the real ffmpeg: the capture fallback and
// its notices, a start that fails twice, stale reports, and the teardown;
// and the encoder settings a start asks for.
// The capture that fails is the in-process screen capture, pointed at a file
// that is no library.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_test/checks.hpp"

namespace {

using namespace zarvo_rtc::engine;
using namespace std::chrono_literals;
namespace probe = zarvo_media::probe;
namespace fs = std::filesystem;

class PipelineDriver : public ::testing::Test {
 protected:
  // The work guard keeps io_.run() from returning while no work is queued, so both threads stay
  // available until the destructor resets it. The engine ctx keeps the senders, and rx_ keeps the
  // receivers that the tests poll.
  PipelineDriver() : work_(boost::asio::make_work_guard(io_)) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    auto [events, view] = EventChannel::create();
    view_.emplace(std::move(view));
    auto [ctx, rx] = ctx::make_engine_ctx(std::move(events));
    ctx_ = std::move(ctx);
    rx_.emplace(std::move(rx));
    // The process id in the directory name keeps parallel test processes from sharing the file
    // that the capture library variable points at.
    dir_ = fs::temp_directory_path() / ("zarvo-driver-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    not_a_library_ = dir_ / "libzarvo_sck.so";
    // The file holds plain text, so loading it as a shared library fails, and the in-process
    // capture falls back to the test source.
    std::ofstream(not_a_library_) << "not a shared object\n";
    ::setenv("ZARVO_SCK_LIB", not_a_library_.c_str(), 1);
    probe::MediaProbe p;
    p.ffmpeg_found = true;
    p.capture = probe::CaptureBackend::AvFoundation;  // the in-process capture, which fails here
    p.h264_encoder = probe::EncoderBackend::X264;
    // The probe claims ffmpeg and x264, so a start gets as far as the capture step; the session
    // begins in Starting with a 320x240 frame at 15 fps.
    session_.emplace(io_.get_executor(), p);
    session_->state = SessionState::Starting;
    session_->width = 320;
    session_->height = 240;
    session_->fps = 15;
  }
  // The session ends on the io threads first, so its ffmpeg children are stopped. Then the session
  // and the receivers are dropped, and only then is the work guard released, so run() can return
  // and the threads can be joined; the temp directory goes last.
  ~PipelineDriver() override {
    run([this]() -> boost::asio::awaitable<void> {
      co_await end_session(*session_);
    });
    session_.reset();
    rx_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
    fs::remove_all(dir_);
  }

  // The coroutine runs on one of the two io threads while the test thread blocks on the future;
  // get() rethrows anything the coroutine threw.
  void run(std::function<boost::asio::awaitable<void>()> f) {
    boost::asio::co_spawn(io_, f(), boost::asio::use_future).get();
  }
  // Polls every 10 ms, up to 1000 times (about 10 s). On timeout it records a failure and returns
  // a Failed report with generation 0, so the caller's checks fail instead of hanging.
  ctx::PipelineReport next_report() {
    for (int i = 0; i < 1000; ++i) {
      if (auto r = rx_->pipeline_rx.try_receive()) return std::move(*r);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no pipeline report";
    return ctx::PipelineReport{0, ctx::PipelineReport::Failed{zarvo_media::Error{zarvo_media::Error::Other{"none"}}}};
  }
  // Events build up in events_ across calls, so each call returns the whole history, not only what
  // arrived since the last call.
  std::vector<EngineEvent> events() {
    while (auto e = view_->try_receive()) events_.push_back(std::move(*e));
    return events_;
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (const auto* n = std::get_if<EngineEvent::Notice>(&e)) out.push_back(n->text);
    }
    return out;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread threads_[2];
  std::optional<EventReceiver> view_;
  ctx::EngineCtx ctx_;
  std::optional<ctx::EngineReceivers> rx_;
  std::optional<Session> session_;
  std::vector<EngineEvent> events_;
  fs::path dir_;
  fs::path not_a_library_;
};

TEST_F(PipelineDriver, AFailingCaptureFallsBackToTheTestSourceAndStreams) {
  // start_pipeline answers through rx_->pipeline_rx, not through its return; the first start of a
  // fresh session carries generation 1.
  pipeline::start_pipeline(*session_, ctx_);
  auto report = next_report();
  EXPECT_EQ(report.generation, 1u);
  auto* started = std::get_if<ctx::PipelineReport::Started>(&report.outcome);
  ASSERT_NE(started, nullptr) << to_string(std::get<ctx::PipelineReport::Failed>(report.outcome).error);
  EXPECT_EQ(started->pipeline.capture(), probe::CaptureBackend::TestSrc);
  EXPECT_THAT(notices(), ::testing::ElementsAre(
                             "solicitando tela no portal do Plasma…",
                             "captura falhou (ScreenCaptureKit failed to start (dylib signature?). AVFoundation screen "
                             "capture freezes on this macOS — not used.); tentando testsrc"));

  // Handling the Started report on the io threads clears starting and installs the video pipeline.
  run([&]() -> boost::asio::awaitable<void> {
    co_await pipeline::handle_pipeline_report(*session_, std::move(report), ctx_);
  });
  EXPECT_FALSE(session_->starting);
  EXPECT_TRUE(session_->video.has_value());
  EXPECT_THAT(notices(), ::testing::Contains("encode started x264 H.264 / testsrc"));
  // Statistics flow without any viewer.
  for (int i = 0; i < 500 && std::ranges::none_of(events(), [](const auto& e) {
                    return std::holds_alternative<EngineEvent::EncodeStats>(e);
                  });
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::ranges::any_of(events(), [](const auto& e) {
    const auto* s = std::get_if<EngineEvent::EncodeStats>(&e);
    return s && s->frames > 0 && s->fps > 0;
  }));
  // children_named counts the ffmpeg child processes, so after the fallback exactly one encoder
  // runs, and none once the session ends.
  EXPECT_EQ(zarvo_test::children_named("ffmpeg").size(), 1u);
  run([&]() -> boost::asio::awaitable<void> {
    co_await end_session(*session_);
  });
  EXPECT_TRUE(zarvo_test::children_named("ffmpeg").empty());
}

TEST_F(PipelineDriver, WhenTheTestSourceFailsTooTheSecondErrorIsTheFault) {
  // A stand-in ffmpeg that cannot be executed.
  const fs::path stand_in = dir_ / "ffmpeg";
  std::ofstream(stand_in) << "#!/bin/sh\nexit 0\n";
  // Without an execute bit, running the script fails with a permission error, and so does the
  // retry on the test source.
  fs::permissions(stand_in, fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("ZARVO_FFMPEG", stand_in.c_str(), 1);

  pipeline::start_pipeline(*session_, ctx_);
  auto report = next_report();
  // Both attempts fail, so the report is Failed. Handling it clears starting, and the last event
  // is the Fault from the second error; the capture failure shows up only as a notice.
  ASSERT_TRUE(std::holds_alternative<ctx::PipelineReport::Failed>(report.outcome));
  run([&]() -> boost::asio::awaitable<void> {
    co_await pipeline::handle_pipeline_report(*session_, std::move(report), ctx_);
  });
  EXPECT_FALSE(session_->starting);
  const auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), EngineEvent(EngineEvent::Fault{"io: Permission denied"}));
  EXPECT_THAT(notices(), ::testing::Contains(::testing::StartsWith("captura falhou (ScreenCaptureKit failed")));
  ::unsetenv("ZARVO_FFMPEG");
}

// Only the newest start is kept; an older one's pipeline, and one that
// arrives after the session ended, is stopped on arrival.
TEST_F(PipelineDriver, StaleStartsAreStoppedOnArrival) {
  // With test_source set, two back-to-back starts carry generations 1 and 2, and both ffmpeg
  // children exist until their reports are handled.
  session_->test_source = true;
  pipeline::start_pipeline(*session_, ctx_);
  pipeline::start_pipeline(*session_, ctx_);
  std::vector<ctx::PipelineReport> reports;
  reports.push_back(next_report());
  reports.push_back(next_report());
  ASSERT_EQ(zarvo_test::children_named("ffmpeg").size(), 2u);
  // In arrival order, the generation-1 report is stale and its ffmpeg is stopped; the generation-2
  // report is kept, which leaves one child and generation 2.
  for (auto& r : reports) {
    run([&]() -> boost::asio::awaitable<void> {
      co_await pipeline::handle_pipeline_report(*session_, std::move(r), ctx_);
    });
  }
  EXPECT_EQ(zarvo_test::children_named("ffmpeg").size(), 1u);
  EXPECT_FALSE(session_->starting);
  EXPECT_EQ(session_->generation, 2u);

  // A third start's report is handled only after end_session, so that pipeline is stopped on
  // arrival: no ffmpeg child remains and no video is installed.
  pipeline::start_pipeline(*session_, ctx_);
  auto late = next_report();
  run([&]() -> boost::asio::awaitable<void> {
    co_await end_session(*session_);
    co_await pipeline::handle_pipeline_report(*session_, std::move(late), ctx_);
  });
  EXPECT_TRUE(zarvo_test::children_named("ffmpeg").empty());
  EXPECT_FALSE(session_->video.has_value());
}

// The encoder's own bound holds whatever rate a job carries; a session's
// rates (2500 and up) pass unchanged, and the key frame comes every second.
TEST(EncodeSettings, TheRateIsNeverBelowTheEncodersBoundAndTheGopIsTheFrameRate) {
  struct Case {
    std::uint32_t kbps;
    std::uint32_t fps;
    std::uint32_t want_kbps;
  };
  // 0 and 499 kbps rise to the 500 floor, and 500, 2500 and 50000 pass unchanged. gop equals fps,
  // so 60 fps gives a key frame every 60 frames, one per second.
  for (const Case c : {Case{0, 30, 500}, Case{499, 30, 500}, Case{500, 1, 500}, Case{2500, 15, 2500},
                       Case{50000, 60, 50000}}) {
    pipeline::PipelineJob job;
    job.width = 320;
    job.height = 180;
    job.fps = c.fps;
    job.kbps = c.kbps;
    job.codec = probe::VideoCodec::Av1;
    job.test_source = true;
    // encode_settings is computed from the job alone; no process is started here.
    const auto settings = pipeline::encode_settings(job);
    EXPECT_EQ(settings.kbps, c.want_kbps) << c.kbps;
    EXPECT_EQ(settings.gop, c.fps) << c.kbps;
    EXPECT_EQ(settings.fps, c.fps);
    EXPECT_EQ(settings.width, 320U);
    EXPECT_EQ(settings.height, 180U);
    EXPECT_EQ(settings.codec, probe::VideoCodec::Av1);
    EXPECT_TRUE(settings.test_source);
  }
}

}  // namespace
