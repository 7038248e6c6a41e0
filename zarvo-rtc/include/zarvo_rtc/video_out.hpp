#pragma once
// One viewer's outgoing video: its track and the timing state that writing
// frames to it needs. Every codec goes out on an RTP track fed with our own
// packets, cut once per frame for all viewers; a sample track (whole frames
// that the stack packetizes, timed by wall_duration) is still written as such.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "zarvo_media/probe.hpp"
#include "zarvo_rtc/webrtc.hpp"

namespace zarvo_rtc::video_out {

using zarvo_media::probe::VideoCodec;

inline constexpr std::string_view TRACK_ID = "video";
inline constexpr std::string_view STREAM_ID = "zarvo";

using Track = std::variant<std::shared_ptr<webrtc::SampleTrack>, std::shared_ptr<webrtc::RtpTrack>>;

class VideoOut {
 public:
  // A new output with a track of the kind the codec needs, carrying track id
  // "video", stream id "zarvo" and `capability`. Cannot fail.
  static std::shared_ptr<VideoOut> create(const webrtc::CodecCapability& capability, VideoCodec codec);

  const Track& track() const { return track_; }
  VideoCodec codec() const { return codec_; }

  // The duration to give the next sample: the time since the previous call,
  // or `nominal` on the first call or when no time has passed.
  std::chrono::nanoseconds wall_duration(std::chrono::nanoseconds nominal);
  std::chrono::nanoseconds wall_duration(std::chrono::nanoseconds nominal, std::chrono::steady_clock::time_point now);

  // The origin of the RTP track's 90 kHz timestamps: `now` of the first call.
  std::chrono::steady_clock::time_point rtp_epoch(std::chrono::steady_clock::time_point now);

  // Last RTP timestamp used, and the frames written to the RTP track (each
  // connection numbers the packets it sends itself).
  std::atomic<std::uint32_t> last_timestamp{0};
  std::atomic<std::uint64_t> frames_written{0};

  struct Key;
  VideoOut(const Key&, Track track, VideoCodec codec);

 private:
  Track track_;
  VideoCodec codec_;
  std::once_flag epoch_once_;
  std::chrono::steady_clock::time_point epoch_{};
  std::mutex last_write_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
};

}  // namespace zarvo_rtc::video_out
