#pragma once
// The adaptive bitrate controller: one allowed rate per viewer that reported
// loss, one target for the stream (the lowest allowed rate), changed at most
// once per hold period and only by a large enough step. The main loop owns it
// and passes the current monotonic time in, so the rules run on any clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "zarvo_core/id.hpp"

namespace zarvo_rtc::abr {

using Clock = std::chrono::steady_clock;

// The session's bitrate range; every ceiling is clamped into it.
inline constexpr std::uint32_t MIN_KBPS = 2500;
inline constexpr std::uint32_t MAX_KBPS = 50000;
// A fraction lost (in 1/256) above this is a bad report.
inline constexpr std::uint8_t LOSS_THRESHOLD = 25;
// A good report raises its viewer's rate by this much.
inline constexpr std::uint32_t INCREASE_STEP_KBPS = 1500;
// A bad report allows its viewer this share of the current target.
inline constexpr float DECREASE_FACTOR = 0.7f;
// No change within this time of the previous one.
inline constexpr std::chrono::seconds HOLD{12};
// A change must move the target by this much, or by this share of it.
inline constexpr std::uint32_t CHANGE_THRESHOLD_KBPS = 1500;
inline constexpr float CHANGE_THRESHOLD_SHARE = 0.25f;

// Whether moving from `target_kbps` to `desired_kbps` is a large enough step:
// 1500 kbit/s or more, or a quarter of the target or more (a target of 0
// counts as 1).
bool passes_change_threshold(std::uint32_t desired_kbps, std::uint32_t target_kbps);

// What a decision gives: whether the target changed, and the new target. When
// `changed` is false, `kbps` means nothing.
struct Decision {
  bool changed = false;
  std::uint32_t kbps = 0;
  friend bool operator==(const Decision&, const Decision&) = default;
};

struct Abr {
  // A fresh controller: no change yet, no viewer entries, ceiling and target
  // both `kbps` clamped to MIN_KBPS..MAX_KBPS.
  explicit Abr(std::uint32_t kbps);

  // When the target last changed; none until the first change.
  std::optional<Clock::time_point> last_change;
  // The rate allowed to each viewer that has reported loss above the threshold.
  std::unordered_map<zarvo_core::id::PeerId, std::uint32_t> viewers;
  // The ceiling; never below MIN_KBPS.
  std::uint32_t max_kbps;
  // The current target.
  std::uint32_t target_kbps;

  // The lowest target: a quarter of the ceiling, but at least MIN_KBPS.
  std::uint32_t floor_kbps() const;

  // The smallest viewer entry (the ceiling when there is none), clamped to
  // floor_kbps()..max_kbps.
  std::uint32_t desired_kbps() const;

  // Takes one receiver report's fraction lost for a viewer. A bad report sets
  // the viewer's entry to 0.7 of the current target; a good one raises an
  // existing entry by the step (a viewer without an entry is not recorded).
  // Then decides as reconsider does.
  Decision record_loss(const zarvo_core::id::PeerId& peer, std::uint8_t fraction_lost,
                       Clock::time_point now);

  // Moves the target to desired_kbps() when the hold since the last change is
  // over and the step passes the change threshold.
  Decision reconsider(Clock::time_point now);
};

}  // namespace zarvo_rtc::abr
