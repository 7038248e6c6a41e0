#pragma once
// The once-per-start question: is there a newer version with a macOS asset?
#include <expected>
#include <memory>
#include <string>

#include "zarvo/update/error.hpp"
#include "zarvo/update/manifest.hpp"
#include "zarvo/update/settings.hpp"
#include "zarvo/update/state.hpp"

namespace zarvo::update {

// ZARVO_UPDATE_URL trimmed of Unicode white space when it is set, valid UTF-8
// and not blank; else "{}/updates/latest.json" with the watch origin of the
// built-in signaling URL (ZARVO_SIGNAL_URL never moves it).
std::string manifest_url();

// GET the manifest (deadline settings.manifest_deadline) and read it.
// Errors: Http, BodyNotUtf8, BadManifest. Blocks the calling thread.
std::expected<Manifest, Error> fetch_manifest(const Settings& settings = {});

// The check thread's body: marks the state Available with the manifest's
// version when it is newer than CURRENT_VERSION and has a macOS asset.
// Every failure is silent and leaves the state alone.
void check_for_update(const std::shared_ptr<UpdateState>& state, const Settings& settings = {});

// Runs check_for_update on a detached thread "zarvo-upd-check". A thread
// that cannot be started is no failure: there is then no check.
void start_check(std::shared_ptr<UpdateState> state, Settings settings = {});

}  // namespace zarvo::update
