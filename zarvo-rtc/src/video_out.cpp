/*
 * Turns encoded video frames into RTP writes on one track. write_video_frame asks the frame for
 * payloads in the writer's codec, which OutgoingFrame::payloads cuts once per codec and caches
 * inside the frame, so every writer sharing that frame reuses the same cut. The timestamp is
 * measured from an epoch fixed by the first rtp_epoch call, converted to clock ticks by
 * rtp_timestamp, and then made strictly newer than the writer's last one by claim_timestamp before
 * the track fills in the rest of the RTP header.
 */
#include "zarvo_rtc/video_out.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "zarvo_core/log.hpp"
#include "zarvo_rtc/av1_rtp.hpp"
#include "zarvo_rtc/h264_rtp.hpp"
#include "zarvo_rtc/hevc_rtp.hpp"

namespace zarvo_rtc::video_out {
namespace {

// The video writer's log target: what the writer sends is logged as its own.
constexpr std::string_view LOG_TARGET = "zarvo_rtc::engine::pipeline";

// Maps a codec to its slot in the frame's cut_ cache; the return after the switch is reached only
// for a value outside the three named codecs.
std::size_t codec_index(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return 0;
    case VideoCodec::Hevc: return 1;
    case VideoCodec::Av1: return 2;
  }
  return 0;
}

}  // namespace

// Empty tag type: create passes Key{} through make_shared to reach the constructor.
struct VideoOut::Key {};

VideoOut::VideoOut(const Key&, std::shared_ptr<webrtc::RtpTrack> track, VideoCodec codec)
    : track_(std::move(track)), codec_(codec) {}

std::shared_ptr<VideoOut> VideoOut::create(const webrtc::CodecCapability& capability, VideoCodec codec) {
  // Every codec leaves here as RTP payloads, cut once per frame for all viewers.
  auto track = webrtc::RtpTrack::create(capability, std::string(TRACK_ID), std::string(STREAM_ID));
  return std::make_shared<VideoOut>(Key{}, std::move(track), codec);
}

// The first caller's now becomes the epoch. Later calls ignore their argument and return the
// stored value, and call_once makes concurrent first calls agree on one epoch.
std::chrono::steady_clock::time_point VideoOut::rtp_epoch(std::chrono::steady_clock::time_point now) {
  std::call_once(epoch_once_, [this, now] { epoch_ = now; });
  return epoch_;
}

// An engaged slot is returned as it is, even when it holds no payloads, so each codec is cut at
// most once per frame. A failed AV1 cut is logged and stored as an empty list: it is not retried
// or logged again for this frame, and write_video_frame then sends nothing.
const rtp::Payloads& OutgoingFrame::payloads(VideoCodec codec) {
  auto& cut = cut_[codec_index(codec)];
  if (cut) return *cut;
  switch (codec) {
    case VideoCodec::H264:
      cut = h264_rtp::packetize_h264(*data_, rtp::RTP_PAYLOAD_MTU);
      break;
    case VideoCodec::Hevc:
      cut = hevc_rtp::packetize_hevc(*data_, rtp::RTP_PAYLOAD_MTU);
      break;
    case VideoCodec::Av1:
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

void write_video_frame(VideoOut& out, OutgoingFrame& frame) {
  const rtp::Payloads& payloads = frame.payloads(out.codec());
  // Returning before rtp_epoch and claim_timestamp means a frame with nothing to send neither
  // fixes the epoch nor advances last_timestamp nor counts as written.
  if (payloads.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = now - out.rtp_epoch(now);
  const std::uint32_t ts = claim_timestamp(out.last_timestamp, rtp_timestamp(elapsed));
  out.frames_written.fetch_add(1);
  // Payload type, SSRC and sequence numbers are the connection's: the track fills them in.
  (void)out.track()->write_frame(payloads, ts, frame.keyframe());
}

// Whole seconds and the nanosecond remainder are converted separately, so the double keeps
// sub-second precision even when the elapsed time is large. For a rate of 90000, 1.5 s gives (1 +
// 0.5) * 90000 = 135000 ticks. The trip through uint64 makes the final narrowing wrap modulo 2^32,
// as RTP timestamps do. A negative elapsed time gives 0.
std::uint32_t rtp_timestamp(std::chrono::nanoseconds elapsed) {
  if (elapsed < std::chrono::nanoseconds::zero()) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto rest = elapsed - seconds;
  const double ticks =
      (static_cast<double>(seconds.count()) + static_cast<double>(rest.count()) / 1e9) * rtp::VIDEO_CLOCK_RATE;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::round(ticks)));
}

// ts is taken only if it is newer than the last value under wrap-around comparison; otherwise the
// result is last + 1. For example, with last 100, ts 100 gives 101; with last 0xFFFFFFF0, ts 5
// gives a signed difference of 21, so 5 is taken. When the compare-exchange fails, previous is
// reloaded and the choice is remade, so concurrent callers each get a distinct value.
std::uint32_t claim_timestamp(std::atomic<std::uint32_t>& last, std::uint32_t ts) {
  std::uint32_t previous = last.load();
  for (;;) {
    const std::uint32_t next = static_cast<std::int32_t>(ts - previous) > 0 ? ts : previous + 1;
    if (last.compare_exchange_weak(previous, next)) return next;
  }
}

}  // namespace zarvo_rtc::video_out
