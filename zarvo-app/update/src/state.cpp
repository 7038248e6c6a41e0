/*
 * Gives each update status a display name, and copies the shared update fields out through
 * UpdateState::with: just the status, or the whole record. The result stays empty when with never
 * runs the callback.
 */
#include "zarvo/update/state.hpp"

namespace zarvo::update {

std::string_view to_string(UpdateStatus s) {
  switch (s) {
    case UpdateStatus::Idle:
      return "Idle";
    case UpdateStatus::Available:
      return "Available";
    case UpdateStatus::Applying:
      return "Applying";
    case UpdateStatus::Failed:
      return "Failed";
  }
  // Reached only for a value outside the four named statuses, which then reads as Failed.
  return "Failed";
}

std::optional<UpdateStatus> UpdateState::status() {
  std::optional<UpdateStatus> out;
  with([&](const UpdateFields& f) { out = f.status; });
  return out;
}

std::optional<UpdateFields> UpdateState::snapshot() {
  std::optional<UpdateFields> out;
  with([&](const UpdateFields& f) { out = f; });
  return out;
}

}  // namespace zarvo::update
