/*
 * Adaptive bitrate: each viewer's loss reports move its own rate in `viewers`, and the encoder
 * target follows the lowest of them, clamped between the floor (a quarter of the maximum, at least
 * MIN_KBPS) and the maximum. record_loss updates one viewer and then calls reconsider, which moves
 * the target only once HOLD has passed since the last change and only past the change threshold.
 */
#include "zarvo_rtc/abr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarvo_rtc::abr {

bool passes_change_threshold(std::uint32_t desired_kbps, std::uint32_t target_kbps) {
  // A target of 0 counts as 1, so the share below never divides by zero.
  const std::uint32_t c = std::max<std::uint32_t>(target_kbps, 1);
  const std::uint32_t diff = desired_kbps > c ? desired_kbps - c : c - desired_kbps;
  return diff >= CHANGE_THRESHOLD_KBPS ||
         static_cast<float>(diff) / static_cast<float>(c) >= CHANGE_THRESHOLD_SHARE;
}

Abr::Abr(std::uint32_t kbps)
    : max_kbps(std::clamp(kbps, MIN_KBPS, MAX_KBPS)), target_kbps(max_kbps) {}

std::uint32_t Abr::floor_kbps() const { return std::max(max_kbps / 4, MIN_KBPS); }

std::uint32_t Abr::desired_kbps() const {
  std::uint32_t e = max_kbps;
  if (!viewers.empty()) {
    e = std::ranges::min_element(viewers, {}, [](const auto& entry) { return entry.second; })
            ->second;
  }
  return std::clamp(e, floor_kbps(), max_kbps);
}

Decision Abr::record_loss(const zarvo_core::id::PeerId& peer, std::uint8_t fraction_lost,
                          Clock::time_point now) {
  std::uint32_t rate = 0;
  // Low loss raises only a viewer already tracked, by one step without overflow and up to
  // max_kbps; otherwise nothing changes and reconsider is skipped.
  if (fraction_lost <= LOSS_THRESHOLD) {
    const auto it = viewers.find(peer);
    if (it == viewers.end() || it->second >= max_kbps) {
      return {false, target_kbps};
    }
    const std::uint32_t raised =
        it->second > std::numeric_limits<std::uint32_t>::max() - INCREASE_STEP_KBPS
            ? std::numeric_limits<std::uint32_t>::max()
            : it->second + INCREASE_STEP_KBPS;
    rate = std::min(raised, max_kbps);
  } else {
    // High loss scales the shared target, not this viewer's own rate.
    const float scaled = std::round(static_cast<float>(target_kbps) * DECREASE_FACTOR);
    rate = std::clamp(static_cast<std::uint32_t>(scaled), floor_kbps(), max_kbps);
  }
  viewers.insert_or_assign(peer, rate);
  return reconsider(now);
}

Decision Abr::reconsider(Clock::time_point now) {
  if (last_change && (now < *last_change || now - *last_change < HOLD)) {
    return {false, target_kbps};
  }
  const std::uint32_t d = desired_kbps();
  if (!passes_change_threshold(d, target_kbps)) {
    // A change under the threshold still reports the desired rate, but target_kbps stays as it
    // was.
    return {false, d};
  }
  target_kbps = d;
  last_change = now;
  return {true, d};
}

}  // namespace zarvo_rtc::abr
