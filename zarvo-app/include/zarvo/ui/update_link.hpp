#pragma once
// What the view needs of the self-updater: the status the badge shows and
// what a click on the badge does.
//
//   UpdateLink link = start_update_check();  // once, while the view is made
//   UpdateStatus s = link.status();          // under the updater's lock, any tick
//   link.on_click();                         // the badge's click
//
// The status is the updater's own `UpdateStatus` (a byte; any value past
// Failed is shown as failed).
#include <functional>

#include "zarvo/update/state.hpp"

namespace zarvo::ui {

using zarvo::update::UpdateStatus;

struct UpdateLink {
  // The updater's current status. Called on the UI thread; takes the
  // updater's lock only while reading.
  std::function<UpdateStatus()> status = [] { return UpdateStatus::Idle; };
  // The badge's click; acts only when a newer version is known or the last
  // apply failed.
  std::function<void()> on_click = [] {};
};

// Starts the background update check (thread "zarvo-upd-check", detached; a
// failure to start it is ignored) and returns the link the view keeps.
UpdateLink start_update_check();

}  // namespace zarvo::ui
