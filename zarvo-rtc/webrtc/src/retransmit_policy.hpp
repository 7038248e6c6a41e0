#pragma once
// Which packets a viewer asks for again (NACK) are sent again. A viewer may
// ask for anything as often as it likes, so three rules bound what it gets:
//
//  1. A packet goes again at most once per round trip. A NACK that comes
//     sooner after the last copy than a round trip asks for a copy that is
//     still on its way: answering it would only double the traffic. The
//     round trip is the latest the viewer's receiver reports tell (measured
//     against our sender reports), never less than MIN_INTERVAL: until the
//     first report, and on a link so short that the viewer's own timers are
//     coarser than its round trip.
//  2. The same number named twice in one NACK is asked for once: rule 1, as
//     both are looked at the same instant.
//  3. What goes again stays within SHARE of the media sent to that viewer: a
//     token bucket, fed SHARE of every media byte and holding at most BURST
//     bytes, pays for each packet sent again; a packet the bucket cannot pay
//     for is not sent (the viewer asks again, or its decoder asks for a
//     keyframe). So a viewer never gets more than (1 + SHARE) times the
//     stream, however it asks, and the others' share of the host is left alone.
//
//   RetransmitPolicy policy;
//   policy.media_sent(bytes);                    // each media packet sent
//   policy.round_trip(rtt);                      // each receiver report
//   if (policy.allow(sequence, bytes, now)) ...  // each packet a NACK names
//
// Pure policy: the clock is passed in; not thread-safe (its owner locks).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "retransmit_store.hpp"

namespace zarvo_rtc::webrtc::detail {

class RetransmitPolicy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Below the interval of a browser's NACK timer (about 10 ms when the round
  // trip is short): a viewer on a short link still gets each lost packet
  // again once per NACK it sends at its own pace.
  static constexpr std::chrono::milliseconds MIN_INTERVAL{10};
  static constexpr double SHARE = 0.5;
  // About a hundred full packets: a burst of loss as large as a keyframe at
  // a few Mbit/s can be mended at once after a quiet spell.
  static constexpr std::size_t BURST = 128 * 1024;
  // Packets whose last resend is remembered: as many as the store keeps.
  static constexpr std::size_t REMEMBERED = RetransmitStore::CAPACITY;

  RetransmitPolicy() : last_resent_(REMEMBERED) {}

  // Feeds the bucket with a media packet of `bytes` sent to the viewer.
  void media_sent(std::size_t bytes);
  // The round trip the latest receiver report tells.
  void round_trip(std::chrono::nanoseconds rtt);
  // Whether packet `sequence` of `bytes` goes again at `now`; when it does,
  // it is counted as sent again then and the bucket pays for it.
  bool allow(std::uint16_t sequence, std::size_t bytes, TimePoint now);

  // The interval between two copies of one packet.
  std::chrono::nanoseconds interval() const;
  double budget() const { return tokens_; }

 private:
  struct Resent {
    bool held = false;
    std::uint16_t sequence = 0;
    TimePoint at{};
  };
  std::vector<Resent> last_resent_;
  double tokens_ = 0;
  std::chrono::nanoseconds round_trip_{0};
};

}  // namespace zarvo_rtc::webrtc::detail
