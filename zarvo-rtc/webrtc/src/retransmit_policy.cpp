/*
 * Carries out the header's rules. media_sent fills the bucket and round_trip sets the interval.
 * allow refuses a copy sent within the interval before it spends any tokens.
 */
#include "retransmit_policy.hpp"

#include <algorithm>

namespace zarvo_rtc::webrtc::detail {

void RetransmitPolicy::media_sent(std::size_t bytes) {
  // A 1200-byte packet adds 600 tokens, and the bucket never holds more than BURST.
  tokens_ = std::min(static_cast<double>(BURST), tokens_ + SHARE * static_cast<double>(bytes));
}

void RetransmitPolicy::round_trip(std::chrono::nanoseconds rtt) {
  round_trip_ = std::max(rtt, std::chrono::nanoseconds::zero());
}

std::chrono::nanoseconds RetransmitPolicy::interval() const {
  return std::max<std::chrono::nanoseconds>(round_trip_, MIN_INTERVAL);
}

bool RetransmitPolicy::allow(std::uint16_t sequence, std::size_t bytes, TimePoint now) {
  Resent& last = last_resent_[sequence % REMEMBERED];
  if (last.held && last.sequence == sequence && now - last.at < interval()) return false;
  if (tokens_ < static_cast<double>(bytes)) return false;
  tokens_ -= static_cast<double>(bytes);
  last = {true, sequence, now};
  return true;
}

}  // namespace zarvo_rtc::webrtc::detail
