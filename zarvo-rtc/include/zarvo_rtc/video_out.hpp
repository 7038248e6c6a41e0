#pragma once
// One viewer's outgoing video: its RTP track, the timing state that writing
// frames to it needs, and the writing itself. Every codec goes out on an RTP
// track fed with our own packets, cut once per frame for all viewers.
//
//   auto out = VideoOut::create(capability, codec);   // one per viewer
//   OutgoingFrame frame(encoded.data, encoded.keyframe);
//   for (auto& out : outputs) write_video_frame(*out, frame);   // cut once, sent to each
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "zarvo_media/encode/pipeline.hpp"
#include "zarvo_media/probe.hpp"
#include "zarvo_rtc_webrtc/rtp.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::video_out {

using zarvo_media::probe::VideoCodec;

inline constexpr std::string_view TRACK_ID = "video";
inline constexpr std::string_view STREAM_ID = "zarvo";

class VideoOut {
 public:
  // A new output with an RTP track carrying track id "video", stream id
  // "zarvo" and `capability`. Cannot fail.
  static std::shared_ptr<VideoOut> create(const webrtc::CodecCapability& capability, VideoCodec codec);

  const std::shared_ptr<webrtc::RtpTrack>& track() const { return track_; }
  VideoCodec codec() const { return codec_; }

  // The origin of the RTP track's 90 kHz timestamps: `now` of the first call.
  std::chrono::steady_clock::time_point rtp_epoch(std::chrono::steady_clock::time_point now);

  // Last RTP timestamp used, and the frames written to the RTP track (each
  // connection numbers the packets it sends itself).
  std::atomic<std::uint32_t> last_timestamp{0};
  std::atomic<std::uint64_t> frames_written{0};

  struct Key;
  VideoOut(const Key&, std::shared_ptr<webrtc::RtpTrack> track, VideoCodec codec);

 private:
  std::shared_ptr<webrtc::RtpTrack> track_;
  VideoCodec codec_;
  std::once_flag epoch_once_;
  std::chrono::steady_clock::time_point epoch_{};
};

// An encoded frame's bytes, as the media pipelines hand them over: one
// immutable buffer shared by every viewer's write.
using zarvo_media::encode::FrameBytes;

// One frame on its way to the viewers. Its bytes are cut into RTP payloads
// by the codec's packetizer at rtp::RTP_PAYLOAD_MTU once, on the first write
// for that codec, and every later write shares those payloads: each viewer
// costs only its packets' headers. Used by one writer at a time.
class OutgoingFrame {
 public:
  explicit OutgoingFrame(FrameBytes data, bool keyframe = false) : data_(std::move(data)), keyframe_(keyframe) {}

  const FrameBytes& data() const { return data_; }
  // Whether the frame starts a clean picture (a viewer that fell behind resumes at one).
  bool keyframe() const { return keyframe_; }
  // The frame's payloads for `codec`; none for a frame the AV1 packetizer
  // cannot read (logged once).
  const rtp::Payloads& payloads(VideoCodec codec);

 private:
  FrameBytes data_;
  bool keyframe_;
  std::array<std::optional<rtp::Payloads>, 3> cut_;
};

// Writes one frame to one viewer: the frame's payloads as one batch of
// packets with consecutive sequence numbers and one timestamp. Failures are
// dropped: a frame the track refuses or that has no payloads is not sent.
void write_video_frame(VideoOut& out, OutgoingFrame& frame);

// The RTP time (at rtp::VIDEO_CLOCK_RATE) of `elapsed` since the track's
// origin, rounded to the nearest tick (ties away from zero), modulo 2^32; 0
// before the origin.
std::uint32_t rtp_timestamp(std::chrono::nanoseconds elapsed);

// Takes `ts` as the track's next timestamp if it comes after the last one
// (in RTP's wrapping order), else the last one plus one; stores and returns it.
std::uint32_t claim_timestamp(std::atomic<std::uint32_t>& last, std::uint32_t ts);

}  // namespace zarvo_rtc::video_out
