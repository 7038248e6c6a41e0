/*
 * Fetches the update manifest over HTTP and marks the shared update state as available when the
 * manifest names a newer version with a macOS asset. start_check runs this on a detached thread,
 * so the caller never waits, and any failure leaves the state unchanged.
 */
#include "zarvo/update/check.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "thread_name.hpp"
#include "zarvo/update/http.hpp"
#include "zarvo/update/version.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_core/urls.hpp"

namespace zarvo::update {

std::string manifest_url() {
  // An override counts only when it is valid UTF-8 and not blank once trimmed; otherwise the
  // default path under the signal origin is used.
  if (const char* env = std::getenv("ZARVO_UPDATE_URL")) {
    const std::string_view raw = env;
    if (zarvo_core::text::is_valid_utf8(raw)) {
      const std::string_view trimmed = zarvo_core::text::trim_white_space(raw);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return fmt::format("{}/updates/latest.json", zarvo_core::urls::watch_origin(zarvo_core::urls::DEFAULT_SIGNAL_URL));
}

std::expected<Manifest, Error> fetch_manifest(const Settings& settings) {
  http::Request request{manifest_url(), settings.manifest_deadline, settings.max_manifest_bytes, settings.ca_file};
  auto body = http::get_text(request);
  if (!body) return std::unexpected(std::move(body.error()));
  // Non-UTF-8 text is rejected before the JSON reader sees it.
  if (!zarvo_core::text::is_valid_utf8(*body)) return std::unexpected(Error{Error::BodyNotUtf8{}});
  auto manifest = Manifest::from_json(*body);
  if (!manifest) return std::unexpected(Error{Error::BadManifest{std::move(manifest.error())}});
  return std::move(*manifest);
}

void check_for_update(const std::shared_ptr<UpdateState>& state, const Settings& settings) {
  auto manifest = fetch_manifest(settings);
  // Fetch, parse, version and asset failures all return silently.
  if (!manifest) return;
  if (!is_newer(manifest->version)) return;
  if (manifest->macos_asset() == nullptr) return;
  state->with([&](UpdateFields& f) {
    f.status = UpdateStatus::Available;
    f.version = manifest->version;
  });
}

void start_check(std::shared_ptr<UpdateState> state, Settings settings) {
  try {
    // The thread takes the shared_ptr and the settings by move, so the state outlives the caller's
    // copy and the check owns its settings.
    std::thread([state = std::move(state), settings = std::move(settings)] {
      name_this_thread("zarvo-upd-check");
      check_for_update(state, settings);
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no check: the application runs on without one.
  }
}

}  // namespace zarvo::update
