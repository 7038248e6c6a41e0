/*
 * Starts, restarts and feeds the video encoder. start_pipeline bumps the session's generation and
 * spawns video_pipeline_task, which spawns ffmpeg, falls back to a test source if that fails, and
 * reports back tagged with the generation. handle_pipeline_report discards stale or idle reports,
 * stops the old encoder, installs the new one and starts a writer that copies each frame to every
 * subscribed video track under a WriterGate ticket. retarget_bitrate changes the target and either
 * restarts the encoder or defers the change while a start is under way.
 */
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "zarvo_core/log.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"

namespace zarvo_rtc::engine::pipeline {
namespace {

constexpr std::string_view LOG_TARGET = "zarvo_rtc::engine::pipeline";

namespace encode = zarvo_media::encode;

boost::asio::awaitable<void> video_writer_task(encode::FrameReceiver frames,
                                               tracks::WatchedList<video_out::VideoOut>::Subscription tracks,
                                               EventSender events, std::shared_ptr<WriterGate> gate,
                                               std::uint64_t ticket) {
  // total counts every frame since the writer started; count counts only the frames since the last
  // stats report.
  std::uint64_t total = 0;
  std::uint32_t count = 0;
  auto last_report = std::chrono::steady_clock::now();
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame) break;
    ++total;
    ++count;
    // The track list is snapshotted per frame, so viewers added or removed take effect from the
    // next frame.
    const auto outputs = tracks.snapshot();
    video_out::OutgoingFrame outgoing(frame->data, frame->keyframe);
    // Frames are written only while this writer's ticket is still the gate's current one;
    // otherwise the loop ends.
    const bool current = gate->write_if_current(ticket, [&] {
      for (const auto& out : *outputs) video_out::write_video_frame(*out, outgoing);
    });
    if (!current) break;  // replaced: what is still queued belongs to the old encoder
    const auto now = std::chrono::steady_clock::now();
    // count is the frames seen during the period, so it is reported as the fps and then reset,
    // while total keeps growing.
    if (now - last_report >= STATS_PERIOD) {
      zarvo_core::log::get(LOG_TARGET)->info("encode {} fps frames={} peers={}", count, total, outputs->size());
      emit(events, EngineEvent::EncodeStats{total, count});
      count = 0;
      last_report = now;
    }
  }
}

}  // namespace

encode::EncodeSettings encode_settings(const PipelineJob& job) {
  // kbps is raised to at least MIN_ENCODE_KBPS, and the keyframe interval equals fps, which gives
  // one keyframe per second of video.
  return encode::EncodeSettings{.width = job.width,
                                .height = job.height,
                                .fps = job.fps,
                                .kbps = std::max(job.kbps, MIN_ENCODE_KBPS),
                                .gop = job.fps,
                                .codec = job.codec,
                                .test_source = job.test_source};
}

void start_pipeline(Session& session, const ctx::EngineCtx& ctx) {
  // Each start gets a new generation, and handle_pipeline_report ignores reports from earlier
  // starts.
  session.generation += 1;
  session.starting = true;
  // The rate being started becomes pipeline_kbps, and any change that waited for the previous
  // start is cleared.
  session.pipeline_kbps = session.kbps;
  session.pending_kbps.reset();
  PipelineJob job{session.probe, session.width,      session.height, session.fps, session.pipeline_kbps,
                  session.codec, session.test_source, session.generation};
  boost::asio::co_spawn(session.executor, video_pipeline_task(std::move(job), ctx.events, ctx.pipeline_tx),
                        boost::asio::detached);
}

boost::asio::awaitable<void> video_pipeline_task(PipelineJob job, EventSender events,
                                                 ctx::ReportSender<ctx::PipelineReport> pipeline_tx) {
  emit(events, EngineEvent::Notice{"solicitando tela no portal do Plasma…"});
  auto settings = encode_settings(job);
  // A failed spawn is retried once with the test source; the job's own test_source flag only
  // decides the first attempt.
  auto started = co_await encode::FfmpegPipeline::spawn(job.probe, settings);
  if (!started) {
    emit(events, EngineEvent::Notice{fmt::format("captura falhou ({}); tentando testsrc", started.error())});
    settings.test_source = true;
    started = co_await encode::FfmpegPipeline::spawn(job.probe, settings);
  }
  // Only the generation ties this report to its start; the task itself never looks at the session.
  if (started) {
    (void)pipeline_tx.send(ctx::PipelineReport{
        job.generation, ctx::PipelineReport::Started{std::move(started->first), std::move(started->second)}});
  } else {
    (void)pipeline_tx.send(ctx::PipelineReport{job.generation, ctx::PipelineReport::Failed{std::move(started.error())}});
  }
}

void retarget_bitrate(Session& session, std::uint32_t kbps, const ctx::EngineCtx& ctx) {
  const std::uint32_t old = std::exchange(session.kbps, kbps);
  emit(ctx.events, EngineEvent::Notice{fmt::format("abr {} → {} kbps (cap {})", old, kbps, session.abr.max_kbps)});
  emit(ctx.events, EngineEvent::Bitrate{kbps, session.abr.max_kbps});
  // While idle, the new target is only stored and announced.
  if (session.state == SessionState::Idle) return;
  if (session.starting) {
    // A start already under way keeps going; the newest rate waits in pending_kbps until that
    // start reports.
    session.pending_kbps = kbps;
    return;
  }
  // Otherwise a new start at the new rate replaces the running encoder.
  start_pipeline(session, ctx);
}

void spawn_video_writer(const boost::asio::any_io_executor& executor, encode::FrameReceiver frames,
                        tracks::WatchedList<video_out::VideoOut>::Subscription tracks, EventSender events,
                        std::shared_ptr<WriterGate> gate) {
  // The ticket is taken here, at spawn time, before the task first runs.
  const std::uint64_t ticket = gate->admit();
  boost::asio::co_spawn(executor,
                        video_writer_task(std::move(frames), std::move(tracks), std::move(events), std::move(gate),
                                          ticket),
                        boost::asio::detached);
}

boost::asio::awaitable<void> handle_pipeline_report(Session& session, ctx::PipelineReport report, const ctx::EngineCtx& ctx) {
  const bool current = report.generation == session.generation;
  // A stale report, or one that arrives after the session went idle, only gets its encoder
  // stopped; starting is cleared only when the report is the current one.
  if (!current || session.state == SessionState::Idle) {
    if (current) session.starting = false;
    if (auto* started = std::get_if<ctx::PipelineReport::Started>(&report.outcome)) {
      (void)co_await encode::FfmpegPipeline::stop(std::move(started->pipeline));
    }
    co_return;
  }
  session.starting = false;
  // A failed start leaves no new encoder and raises a Fault.
  if (auto* failed = std::get_if<ctx::PipelineReport::Failed>(&report.outcome)) {
    // A change that waited for this start is already the session's target;
    // the next start uses it.
    session.pending_kbps.reset();
    emit(ctx.events, EngineEvent::Fault{to_string(failed->error)});
    co_return;
  }
  auto& started = std::get<ctx::PipelineReport::Started>(report.outcome);
  // The previous encoder is stopped before the new one is installed.
  co_await stop_video(session);
  emit(ctx.events, EngineEvent::Notice{fmt::format("encode started {} {} / {}", started.pipeline.encoder(),
                                                   started.pipeline.codec(), started.pipeline.capture())});
  session.video.emplace(std::move(started.pipeline));
  spawn_video_writer(session.executor, std::move(started.frames), session.video_tracks.subscribe(), ctx.events,
                     session.video_gate);
  const auto pending = std::exchange(session.pending_kbps, std::nullopt);
  // For example, a start at 2000 is followed by a retarget to 1500 during the start, which leaves
  // pending 1500. Here 1500 differs from pipeline_kbps 2000, so a new start runs at 1500.
  if (pending && *pending != session.pipeline_kbps) retarget_bitrate(session, *pending, ctx);
}

}  // namespace zarvo_rtc::engine::pipeline
