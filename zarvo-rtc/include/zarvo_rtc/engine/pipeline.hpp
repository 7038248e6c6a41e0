#pragma once
// The video pipeline driver and writer. start_pipeline starts a capture and
// encode pipeline for the session's settings in a task of its own, which
// falls back to the test source when the real source fails and reports the
// outcome, tagged with a generation, to the main loop. The main loop hands
// the report to handle_pipeline_report, which keeps the newest pipeline,
// stops the one before and spawns a writer for it. The writer writes every
// frame to every viewer's video output and reports encode statistics about
// once a second.
//
//   start_pipeline(session, ctx);                          // go-live, bitrate change
//   ... report arrives on the pipeline channel ...
//   co_await handle_pipeline_report(session, std::move(report), ctx);
//
// Only the newest writer writes: once a newer one is spawned, an older one
// drops its queued frames and ends, so that no frame of a replaced encoder
// follows the new encoder's first key frame on a viewer's track.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarvo_media/encode/pipeline.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_rtc/engine/ctx.hpp"
#include "zarvo_rtc/rtp.hpp"
#include "zarvo_rtc/video_out.hpp"

namespace zarvo_rtc::engine::pipeline {

// An encoded frame's bytes, as the media pipelines hand them over: one
// immutable buffer shared by every viewer's write.
using FrameBytes = decltype(zarvo_media::encode::EncodedFrame::data);

// One frame on its way to the viewers. Its bytes are cut into RTP payloads
// by the codec's packetizer at rtp::RTP_PAYLOAD_MTU once, on the first write
// for that codec, and every later write shares those payloads: each viewer
// costs only its packets' headers. Used by one writer at a time.
class OutgoingFrame {
 public:
  OutgoingFrame(FrameBytes data, std::chrono::nanoseconds nominal, bool keyframe = false)
      : data_(std::move(data)), nominal_(nominal), keyframe_(keyframe) {}

  const FrameBytes& data() const { return data_; }
  std::chrono::nanoseconds nominal() const { return nominal_; }
  // Whether the frame starts a clean picture (a viewer that fell behind resumes at one).
  bool keyframe() const { return keyframe_; }
  // The frame's payloads for `codec`; none for a frame the AV1 packetizer
  // cannot read (logged once).
  const rtp::Payloads& payloads(video_out::VideoCodec codec);

 private:
  FrameBytes data_;
  std::chrono::nanoseconds nominal_;
  bool keyframe_;
  std::array<std::optional<rtp::Payloads>, 3> cut_;
};

// Writes one frame to one viewer. A sample track gets the whole frame with
// the wall-clock time and VideoOut::wall_duration(nominal); an RTP track gets
// the frame's payloads as one batch of packets with consecutive sequence
// numbers and one timestamp. Failures are dropped: a frame the track refuses
// or that has no payloads is not sent.
void write_video_frame(video_out::VideoOut& out, OutgoingFrame& frame);
// The same for a frame that goes to this viewer only.
void write_video_frame(video_out::VideoOut& out, const FrameBytes& frame, std::chrono::nanoseconds nominal);

// The RTP time (at rtp::VIDEO_CLOCK_RATE) of `elapsed` since the track's
// origin, rounded to the nearest tick (ties away from zero), modulo 2^32; 0
// before the origin.
std::uint32_t rtp_timestamp(std::chrono::nanoseconds elapsed);

// Takes `ts` as the track's next timestamp if it comes after the last one
// (in RTP's wrapping order), else the last one plus one; stores and returns it.
std::uint32_t claim_timestamp(std::atomic<std::uint32_t>& last, std::uint32_t ts);

// The encoder is never asked for less than this.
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

// Takes the running pipeline out of the session and stops it, its children
// reaped; its result is ignored.
boost::asio::awaitable<void> stop_video(Session& session);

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
