#pragma once
// Installing the newer version: the badge's click and the apply run.
#include <memory>

#include "zarvo/update/settings.hpp"
#include "zarvo/update/state.hpp"

namespace zarvo::update {

// The update badge's click (UI thread). When the status is Available or
// Failed it becomes Applying under the same lock, and apply_update starts on
// a detached thread "zarvo-upd-apply"; otherwise nothing happens. So one
// run at most is under way, however fast the clicks come.
void on_update_click(const std::shared_ptr<UpdateState>& state, const Settings& settings = {});

// The apply run: fetches the manifest, downloads and checks the archive,
// extracts it, checks the new bundle's signature, installs it over the
// running bundle, starts it and ends the process with exit status 0. Any
// failure is logged as "update failed: {}" and marks the state Failed.
void apply_update(const std::shared_ptr<UpdateState>& state, const Settings& settings = {});

}  // namespace zarvo::update
