#include "zarvo_rtc/video_out.hpp"

#include <utility>

namespace zarvo_rtc::video_out {

struct VideoOut::Key {};

VideoOut::VideoOut(const Key&, Track track, VideoCodec codec, std::uint16_t seed)
    : next_sequence(seed), track_(std::move(track)), codec_(codec) {}

std::shared_ptr<VideoOut> VideoOut::create(const webrtc::CodecCapability& capability, VideoCodec codec) {
  // Every codec leaves here as RTP payloads, cut once per frame for all viewers.
  Track track = webrtc::RtpTrack::create(capability, std::string(TRACK_ID), std::string(STREAM_ID));
  return std::make_shared<VideoOut>(Key{}, std::move(track), codec, sequence_seed(std::chrono::system_clock::now()));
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

std::uint16_t sequence_seed(std::chrono::system_clock::time_point wall) {
  const auto since_epoch = wall.time_since_epoch();
  if (since_epoch < std::chrono::nanoseconds::zero()) return 1;
  const auto sub_second = std::chrono::duration_cast<std::chrono::nanoseconds>(
      since_epoch - std::chrono::duration_cast<std::chrono::seconds>(since_epoch));
  return static_cast<std::uint16_t>((static_cast<std::uint64_t>(sub_second.count()) & 0xFFFF) | 1);
}

}  // namespace zarvo_rtc::video_out
