#pragma once
// The update status shared by the view, the check thread and the apply
// thread, under one lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zarvo_core/format.hpp"

namespace zarvo::update {

enum class UpdateStatus : std::uint8_t {
  Idle = 0,       // nothing found (the badge is hidden)
  Available = 1,  // a newer version with a macOS asset: "UP", a click applies it
  Applying = 2,   // an apply run is under way: "…", a click does nothing
  Failed = 3,     // the last apply run failed: "!", a click tries again
};

// "Idle", "Available", "Applying", "Failed".
std::string_view to_string(UpdateStatus s);

// What the lock guards.
struct UpdateFields {
  UpdateStatus status = UpdateStatus::Idle;
  // The newer manifest's version text; empty until the check finds one.
  std::string version;
};

// The lock-guarded update record. A holder that throws while holding the
// lock poisons it: every later user finds it poisoned and leaves it alone.
// Share it as std::shared_ptr<UpdateState>.
class UpdateState {
 public:
  // Runs f(UpdateFields&) under the lock and returns true; returns false
  // without running f when the lock is poisoned.
  template <class F>
  bool with(F&& f) {
    std::lock_guard lock{mu_};
    if (poisoned_) return false;
    try {
      f(fields_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  // The status, read under the lock; none when poisoned.
  std::optional<UpdateStatus> status();
  // A copy of both fields; none when poisoned.
  std::optional<UpdateFields> snapshot();

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  UpdateFields fields_;
};

}  // namespace zarvo::update
