#pragma once
// What the view needs of the self-updater: the status the badge shows and
// what a click on the badge does.
//
//   UpdateLink link = start_update_check();  // once, while the view is made
//   std::uint8_t s = link.status();          // under the updater's lock, any tick
//   link.on_click();                         // the badge's click
//
// Status bytes: UPDATE_IDLE nothing found, UPDATE_AVAILABLE a newer version,
// UPDATE_APPLYING being applied, UPDATE_FAILED the last apply failed (any
// higher value is shown as failed).
#include <cstdint>
#include <functional>

namespace zarvo::ui {

inline constexpr std::uint8_t UPDATE_IDLE = 0;
inline constexpr std::uint8_t UPDATE_AVAILABLE = 1;
inline constexpr std::uint8_t UPDATE_APPLYING = 2;
inline constexpr std::uint8_t UPDATE_FAILED = 3;

struct UpdateLink {
  // The updater's current status. Called on the UI thread; takes the
  // updater's lock only while reading.
  std::function<std::uint8_t()> status = [] { return UPDATE_IDLE; };
  // The badge's click; acts only when a newer version is known or the last
  // apply failed.
  std::function<void()> on_click = [] {};
};

// Starts the background update check (thread "zarvo-upd-check", detached; a
// failure to start it is ignored) and returns the link the view keeps.
UpdateLink start_update_check();

}  // namespace zarvo::ui
