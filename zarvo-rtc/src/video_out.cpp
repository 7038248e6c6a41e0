#include "zarvo_rtc/video_out.hpp"

#include <utility>

namespace zarvo_rtc::video_out {

struct VideoOut::Key {};

VideoOut::VideoOut(const Key&, Track track, VideoCodec codec) : track_(std::move(track)), codec_(codec) {}

std::shared_ptr<VideoOut> VideoOut::create(const webrtc::CodecCapability& capability, VideoCodec codec) {
  // Every codec leaves here as RTP payloads, cut once per frame for all viewers.
  Track track = webrtc::RtpTrack::create(capability, std::string(TRACK_ID), std::string(STREAM_ID));
  return std::make_shared<VideoOut>(Key{}, std::move(track), codec);
}

std::chrono::nanoseconds VideoOut::wall_duration(std::chrono::nanoseconds nominal) {
  return wall_duration(nominal, std::chrono::steady_clock::now());
}

std::chrono::nanoseconds VideoOut::wall_duration(std::chrono::nanoseconds nominal,
                                                 std::chrono::steady_clock::time_point now) {
  std::optional<std::chrono::steady_clock::time_point> previous;
  {
    std::lock_guard lock(last_write_mutex_);
    previous = std::exchange(last_write_, now);
  }
  if (previous && now > *previous) return now - *previous;
  return nominal;
}

std::chrono::steady_clock::time_point VideoOut::rtp_epoch(std::chrono::steady_clock::time_point now) {
  std::call_once(epoch_once_, [this, now] { epoch_ = now; });
  return epoch_;
}

}  // namespace zarvo_rtc::video_out
