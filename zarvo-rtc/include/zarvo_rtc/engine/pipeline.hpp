#pragma once
// The video pipeline driver and writer. start_pipeline starts a capture and
// encode pipeline for the session's settings in a task of its own, which
// falls back to the test source when the real source fails and reports the
// outcome, tagged with a generation, to the main loop. The main loop hands
// the report to handle_pipeline_report, which keeps the newest pipeline,
// stops the one before and spawns a writer for it. The writer writes every
// frame to every viewer's video output and reports encode statistics about
// once a second (write_video_frame, video_out.hpp).
//
//   start_pipeline(session, ctx);                          // go-live, bitrate change
//   ... report arrives on the pipeline channel ...
//   co_await handle_pipeline_report(session, std::move(report), ctx);
//
// Only the newest writer writes: once a newer one is spawned, an older one
// drops its queued frames and ends, so that no frame of a replaced encoder
// follows the new encoder's first key frame on a viewer's track.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarvo_media/encode/pipeline.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_rtc/engine/ctx.hpp"
#include "zarvo_rtc/video_out.hpp"

namespace zarvo_rtc::engine::pipeline {

// The encoder is never asked for less than this. No session rate comes near
// it today (the bitrate controller's floor, abr::MIN_KBPS, is higher); it
// keeps the encoder's own bound whoever builds the job.
inline constexpr std::uint32_t MIN_ENCODE_KBPS = 500;
// Encode statistics are reported at most this often.
inline constexpr std::chrono::seconds STATS_PERIOD{1};

// What one pipeline start copies out of the session.
struct PipelineJob {
  zarvo_media::probe::MediaProbe probe;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  zarvo_media::probe::VideoCodec codec = zarvo_media::probe::VideoCodec::H264;
  bool test_source = false;
  std::uint64_t generation = 0;
};

// The encoder settings of a job: its size and rate, kbps raised to
// MIN_ENCODE_KBPS, a key frame every second (gop = fps).
zarvo_media::encode::EncodeSettings encode_settings(const PipelineJob& job);

// Raises the generation, marks a start under way, records the kbps it uses
// and spawns video_pipeline_task on the session's executor. A bitrate change
// that waited for an earlier start is dropped: this start already uses the
// newest target. The running pipeline keeps going until the report arrives.
void start_pipeline(Session& session, const ctx::EngineCtx& ctx);

// Emits "solicitando tela no portal do Plasma…", spawns the pipeline; when
// that fails, emits "captura falhou ({}); tentando testsrc" and tries the test
// source once. Sends one ctx::PipelineReport: Started, or Failed with the second
// error's text.
boost::asio::awaitable<void> video_pipeline_task(PipelineJob job, EventSender events,
                                                 ctx::ReportSender<ctx::PipelineReport> pipeline_tx);

// Sets the session's target, emits "abr {} → {} kbps (cap {})" and Bitrate,
// then restarts the video pipeline with it, or, while a start is under way,
// leaves it in pending_kbps for when that start is reported. Nothing restarts
// while the session is idle.
void retarget_bitrate(Session& session, std::uint32_t kbps, const ctx::EngineCtx& ctx);

// Admits a new writer at `gate` (shutting out every earlier one) and spawns
// it on `executor`: it takes each frame, writes it to every output of the
// current snapshot of `tracks`, and every STATS_PERIOD logs
// "encode {} fps frames={} peers={}" and emits EncodeStats. It ends when the
// frame channel does, or at its next frame once a newer writer was admitted.
void spawn_video_writer(const boost::asio::any_io_executor& executor, zarvo_media::encode::FrameReceiver frames,
                        tracks::WatchedList<video_out::VideoOut>::Subscription tracks, EventSender events,
                        std::shared_ptr<WriterGate> gate);

// The main loop's handling of a pipeline report. The current generation's
// Failed clears the start and emits a Fault; its Started stops the previous
// pipeline, emits "encode started {} {} / {}", keeps the new one, spawns its
// writer and applies a bitrate change that waited for it. A stale report's
// pipeline is stopped at once.
boost::asio::awaitable<void> handle_pipeline_report(Session& session, ctx::PipelineReport report, const ctx::EngineCtx& ctx);

}  // namespace zarvo_rtc::engine::pipeline
