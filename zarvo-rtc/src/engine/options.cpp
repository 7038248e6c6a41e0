#include "zarvo_rtc/engine/options.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 takes the frame deallocation of Asio's awaitable for a mismatched
// delete (a false positive on coroutine frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zarvo_rtc::engine {

namespace asio = boost::asio;

namespace {

class SteadyEngineClock final : public EngineClock {
 public:
  time_point now() const override { return abr::Clock::now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);  // cancelled: throws operation_aborted
  }
};

}  // namespace

std::shared_ptr<EngineClock> steady_engine_clock() {
  static const auto clock = std::make_shared<SteadyEngineClock>();
  return clock;
}

}  // namespace zarvo_rtc::engine
