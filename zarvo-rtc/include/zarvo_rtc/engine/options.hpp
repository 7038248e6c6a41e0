#pragma once
// What tests control in the engine and users never set: the clock that the
// bitrate hold and the rejoin back-off run on, the signaling client's limits,
// the local addresses viewers' connections gather on, and how long one
// signaling send may hold the main loop. The defaults are the application's.
//
//   EngineOptions options;                        // the application's values
//   options.clock = std::make_shared<ManualClock>();   // tests: time moves when told
//   options.peer.local_addresses = {"127.0.0.1"};
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "zarvo_media/probe.hpp"
#include "zarvo_rtc/abr.hpp"
#include "zarvo_rtc/engine/peer.hpp"
#include "zarvo_signal/client.hpp"

namespace zarvo_rtc::engine {

// The engine's time. The main loop reads now() for the bitrate hold and waits
// with sleep_until() for its timer; a test clock moves only when the test says.
class EngineClock {
 public:
  using time_point = abr::Clock::time_point;
  using duration = abr::Clock::duration;

  virtual ~EngineClock() = default;
  virtual time_point now() const = 0;
  // Completes once now() has reached `deadline` (at once when it has). The
  // main loop's select abandons it when another branch wins, so it must end
  // promptly on cancellation.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

// The monotonic clock of the machine (sleeps on an Asio steady timer).
std::shared_ptr<EngineClock> steady_engine_clock();

// The longest one signaling send may wait for room in the connection's queue
// (a service that stops reading fills it). Past it the connection counts as
// lost: the engine drops it and joins the same room again. Measured on the
// machine's monotonic clock, not on EngineOptions.clock: it guards the loop
// against a stalled service, which a test clock would never release.
inline constexpr std::chrono::milliseconds SIGNAL_SEND_TIMEOUT{1000};

struct EngineOptions {
  // The bitrate hold and the rejoin back-off run on it; abr's `now` is its now().
  std::shared_ptr<EngineClock> clock = steady_engine_clock();
  // Limits of every join_room (connect, welcome wait, ping interval).
  zarvo_signal::Options signaling;
  // How new viewers' connections gather candidates.
  peer::Options peer;
  // See SIGNAL_SEND_TIMEOUT.
  std::chrono::milliseconds signal_send_timeout = SIGNAL_SEND_TIMEOUT;
  // The media probe's result; none (the application): run_engine runs the
  // probe once at its start.
  std::optional<zarvo_media::probe::MediaProbe> probe;
};

}  // namespace zarvo_rtc::engine
