#include <cmath>
#include <limits>
#include <span>

#include "zarvo_core/log.hpp"
#include "zarvo_rtc/av1_rtp.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/hevc_rtp.hpp"
#include "zarvo_rtc/rtp.hpp"

namespace zarvo_rtc::engine::pipeline {
namespace {

void write_rtp_frame(video_out::VideoOut& out, webrtc::RtpTrack& track, std::span<const std::uint8_t> frame) {
  rtp::Payloads payloads;
  if (out.codec() == video_out::VideoCodec::Hevc) {
    payloads = hevc_rtp::packetize_hevc(frame, rtp::RTP_PAYLOAD_MTU);
  } else {
    auto av1 = av1_rtp::packetize_av1(frame, rtp::RTP_PAYLOAD_MTU);
    if (!av1) {
      zarvo_core::log::get("zarvo_rtc::engine::pipeline")->debug("av1 frame not sent: {}", av1.error());
      return;
    }
    payloads = std::move(*av1);
  }
  if (payloads.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = now - out.rtp_epoch(now);
  const std::uint32_t ts = claim_timestamp(out.last_timestamp, rtp_timestamp(elapsed));
  thread_local std::vector<std::uint8_t> packet;
  for (const auto& payload : payloads) {
    const std::uint16_t seq = out.next_sequence.fetch_add(1);
    // Payload type and SSRC are the connection's: the track fills them in.
    rtp::write_packet({.marker = payload.marker, .sequence = seq, .timestamp = ts}, payload.bytes, packet);
    if (!track.write_rtp(packet)) return;
  }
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

void write_video_frame(video_out::VideoOut& out, const FrameBytes& frame, std::chrono::nanoseconds nominal) {
  if (const auto* sample_track = std::get_if<std::shared_ptr<webrtc::SampleTrack>>(&out.track())) {
    const webrtc::Sample sample{std::span<const std::uint8_t>(*frame), frame, std::chrono::system_clock::now(),
                                out.wall_duration(nominal)};
    (void)(*sample_track)->write_sample(sample);
    return;
  }
  write_rtp_frame(out, *std::get<std::shared_ptr<webrtc::RtpTrack>>(out.track()), *frame);
}

}  // namespace zarvo_rtc::engine::pipeline
