#pragma once
// An engine clock that moves only when the test moves it. now() starts at the
// machine's present and changes only in advance(); sleep_until() ends once
// an advance has reached its deadline, and at once (operation_aborted) when
// the main loop's select cancels it. The test can see the deadlines the
// engine sleeps towards, so it advances only once the loop is parked.
//
//   auto clock = std::make_shared<ManualClock>();
//   options.clock = clock;
//   auto wait = clock->wait_for_sleeper(5s);         // the loop's timer, parked
//   EXPECT_EQ(*wait - clock->now(), 4s);             // the back-off
//   clock->advance(4s);                              // the timer fires
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "zarvo_core/channel.hpp"
#include "zarvo_rtc/engine/options.hpp"

namespace zarvo_rtc::engine::testing {

class ManualClock final : public EngineClock {
 public:
  explicit ManualClock(time_point start = abr::Clock::now()) : now_(start) {}

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    Sleeper self{deadline};
    {
      std::lock_guard lock(mutex_);
      sleepers_.push_back(&self);
    }
    struct Leave {
      ManualClock& clock;
      Sleeper* self;
      ~Leave() {
        std::lock_guard lock(clock.mutex_);
        std::erase(clock.sleepers_, self);
      }
    } leave{*this, &self};
    const bool reached = co_await zarvo_core::channel::detail::wait_until(
        mutex_, [this, deadline] { return now_ >= deadline; },
        [&self](zarvo_core::channel::detail::Timer* t) { self.timer = t; },
        [&self](zarvo_core::channel::detail::Timer* t) {
          if (self.timer == t) self.timer = nullptr;
        });
    if (!reached) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  // Moves the time on and wakes every sleeper whose deadline it reached.
  void advance(duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    for (Sleeper* s : sleepers_) {
      if (s->timer != nullptr && now_ >= s->deadline) {
        s->timer->cancel();
        s->timer = nullptr;
      }
    }
  }

  // The earliest deadline somebody sleeps towards now, if any.
  std::optional<time_point> earliest_sleeper() const {
    std::lock_guard lock(mutex_);
    std::optional<time_point> earliest;
    for (const Sleeper* s : sleepers_) {
      if (!earliest || s->deadline < *earliest) earliest = s->deadline;
    }
    return earliest;
  }

  // Waits (real time, at most `limit`) until somebody sleeps; its deadline.
  std::optional<time_point> wait_for_sleeper(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto d = earliest_sleeper()) return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

 private:
  struct Sleeper {
    time_point deadline;
    zarvo_core::channel::detail::Timer* timer = nullptr;
  };

  mutable std::mutex mutex_;
  time_point now_;
  std::vector<Sleeper*> sleepers_;
};

}  // namespace zarvo_rtc::engine::testing
