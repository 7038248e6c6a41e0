#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zarvo_core/log.hpp"
#include "zarvo_rtc/av1_rtp.hpp"
#include "zarvo_rtc/engine/bitrate.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/h264_rtp.hpp"
#include "zarvo_rtc/hevc_rtp.hpp"
#include "zarvo_rtc/rtp.hpp"

namespace zarvo_rtc::engine::pipeline {
namespace {

constexpr std::string_view LOG_TARGET = "zarvo_rtc::engine::pipeline";

void write_rtp_frame(video_out::VideoOut& out, webrtc::RtpTrack& track, const rtp::Payloads& payloads,
                     bool keyframe) {
  if (payloads.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = now - out.rtp_epoch(now);
  const std::uint32_t ts = claim_timestamp(out.last_timestamp, rtp_timestamp(elapsed));
  const auto first = out.next_sequence.fetch_add(static_cast<std::uint16_t>(payloads.size()));
  // Payload type and SSRC are the connection's: the track fills them in.
  (void)track.write_frame(payloads, ts, first, keyframe);
}

std::size_t codec_index(video_out::VideoCodec codec) {
  switch (codec) {
    case video_out::VideoCodec::H264: return 0;
    case video_out::VideoCodec::Hevc: return 1;
    case video_out::VideoCodec::Av1: return 2;
  }
  return 0;
}

}  // namespace

std::uint32_t rtp_timestamp(std::chrono::nanoseconds elapsed) {
  if (elapsed < std::chrono::nanoseconds::zero()) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto rest = elapsed - seconds;
  const double ticks =
      (static_cast<double>(seconds.count()) + static_cast<double>(rest.count()) / 1e9) * rtp::VIDEO_CLOCK_RATE;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::round(ticks)));
}

std::uint32_t claim_timestamp(std::atomic<std::uint32_t>& last, std::uint32_t ts) {
  std::uint32_t previous = last.load();
  for (;;) {
    const std::uint32_t next = static_cast<std::int32_t>(ts - previous) > 0 ? ts : previous + 1;
    if (last.compare_exchange_weak(previous, next)) return next;
  }
}

const rtp::Payloads& OutgoingFrame::payloads(video_out::VideoCodec codec) {
  auto& cut = cut_[codec_index(codec)];
  if (cut) return *cut;
  switch (codec) {
    case video_out::VideoCodec::H264:
      cut = h264_rtp::packetize_h264(*data_, rtp::RTP_PAYLOAD_MTU);
      break;
    case video_out::VideoCodec::Hevc:
      cut = hevc_rtp::packetize_hevc(*data_, rtp::RTP_PAYLOAD_MTU);
      break;
    case video_out::VideoCodec::Av1:
      if (auto av1 = av1_rtp::packetize_av1(*data_, rtp::RTP_PAYLOAD_MTU)) {
        cut = std::move(*av1);
      } else {
        zarvo_core::log::get(LOG_TARGET)->debug("av1 frame not sent: {}", av1.error());
        cut.emplace();
      }
      break;
  }
  return *cut;
}

void write_video_frame(video_out::VideoOut& out, OutgoingFrame& frame) {
  if (const auto* sample_track = std::get_if<std::shared_ptr<webrtc::SampleTrack>>(&out.track())) {
    const webrtc::Sample sample{std::span<const std::uint8_t>(*frame.data()), frame.data(),
                                std::chrono::system_clock::now(), out.wall_duration(frame.nominal())};
    (void)(*sample_track)->write_sample(sample);
    return;
  }
  write_rtp_frame(out, *std::get<std::shared_ptr<webrtc::RtpTrack>>(out.track()), frame.payloads(out.codec()),
                  frame.keyframe());
}

void write_video_frame(video_out::VideoOut& out, const FrameBytes& frame, std::chrono::nanoseconds nominal) {
  OutgoingFrame outgoing(frame, nominal);
  write_video_frame(out, outgoing);
}

namespace {

namespace encode = zarvo_media::encode;

boost::asio::awaitable<void> video_writer_task(encode::FrameReceiver frames,
                                               tracks::WatchedList<video_out::VideoOut>::Subscription tracks,
                                               EventSender events, std::shared_ptr<WriterGate> gate,
                                               std::uint64_t ticket) {
  std::uint64_t total = 0;
  std::uint32_t count = 0;
  auto last_report = std::chrono::steady_clock::now();
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame) break;
    ++total;
    ++count;
    const auto outputs = tracks.snapshot();
    OutgoingFrame outgoing(frame->data, frame->duration, frame->keyframe);
    const bool current = gate->write_if_current(ticket, [&] {
      for (const auto& out : *outputs) write_video_frame(*out, outgoing);
    });
    if (!current) break;  // replaced: what is still queued belongs to the old encoder
    const auto now = std::chrono::steady_clock::now();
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
  return encode::EncodeSettings{.width = job.width,
                                .height = job.height,
                                .fps = job.fps,
                                .kbps = std::max(job.kbps, MIN_ENCODE_KBPS),
                                .gop = job.fps,
                                .codec = job.codec,
                                .test_source = job.test_source};
}

void start_pipeline(Session& session, const ctx::EngineCtx& ctx) {
  session.generation += 1;
  session.starting = true;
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
  auto started = co_await encode::FfmpegPipeline::spawn(job.probe, settings);
  if (!started) {
    emit(events, EngineEvent::Notice{fmt::format("captura falhou ({}); tentando testsrc", started.error())});
    settings.test_source = true;
    started = co_await encode::FfmpegPipeline::spawn(job.probe, settings);
  }
  if (started) {
    (void)pipeline_tx.send(ctx::PipelineReport{
        job.generation, ctx::PipelineReport::Started{std::move(started->first), std::move(started->second)}});
  } else {
    (void)pipeline_tx.send(ctx::PipelineReport{job.generation, ctx::PipelineReport::Failed{std::move(started.error())}});
  }
}

boost::asio::awaitable<void> stop_video(Session& session) {
  auto running = std::exchange(session.video, std::nullopt);
  if (!running) co_return;
  (void)co_await encode::FfmpegPipeline::stop(std::move(*running));
}

void spawn_video_writer(const boost::asio::any_io_executor& executor, encode::FrameReceiver frames,
                        tracks::WatchedList<video_out::VideoOut>::Subscription tracks, EventSender events,
                        std::shared_ptr<WriterGate> gate) {
  const std::uint64_t ticket = gate->admit();
  boost::asio::co_spawn(executor,
                        video_writer_task(std::move(frames), std::move(tracks), std::move(events), std::move(gate),
                                          ticket),
                        boost::asio::detached);
}

boost::asio::awaitable<void> handle_pipeline_report(Session& session, ctx::PipelineReport report, const ctx::EngineCtx& ctx) {
  const bool current = report.generation == session.generation;
  if (!current || session.state == SessionState::Idle) {
    if (current) session.starting = false;
    if (auto* started = std::get_if<ctx::PipelineReport::Started>(&report.outcome)) {
      (void)co_await encode::FfmpegPipeline::stop(std::move(started->pipeline));
    }
    co_return;
  }
  session.starting = false;
  if (auto* failed = std::get_if<ctx::PipelineReport::Failed>(&report.outcome)) {
    // A change that waited for this start is already the session's target;
    // the next start uses it.
    session.pending_kbps.reset();
    emit(ctx.events, EngineEvent::Fault{to_string(failed->error)});
    co_return;
  }
  auto& started = std::get<ctx::PipelineReport::Started>(report.outcome);
  co_await stop_video(session);
  emit(ctx.events, EngineEvent::Notice{fmt::format("encode started {} {} / {}", started.pipeline.encoder(),
                                                   started.pipeline.codec(), started.pipeline.capture())});
  session.video.emplace(std::move(started.pipeline));
  spawn_video_writer(session.executor, std::move(started.frames), session.video_tracks.subscribe(), ctx.events,
                     session.video_gate);
  const auto pending = std::exchange(session.pending_kbps, std::nullopt);
  if (pending && *pending != session.pipeline_kbps) bitrate::retarget_bitrate(session, *pending, ctx);
}

}  // namespace zarvo_rtc::engine::pipeline
