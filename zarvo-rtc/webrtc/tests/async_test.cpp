#include "zarvo_rtc_webrtc/webrtc/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace zarvo_rtc::webrtc {
namespace {

namespace asio = boost::asio;

// A completion from another thread resumes the coroutine on its own
// executor, with the value or the error, and keeps the context running until then.
TEST(AsyncCall, CoroutineAwaitsACompletionFromAnotherThread) {
  for (const bool fail : {false, true}) {
    asio::io_context io;
    std::optional<Result<int>> got;
    std::thread::id resumed_on;
    std::thread stack;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await async::call<int>(
              [&](Completion<int> done) {
                stack = std::thread([done = std::move(done), fail] {
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  done(fail ? Result<int>(std::unexpected(Error{Error::Closed{}})) : Result<int>(42));
                });
              },
              asio::use_awaitable);
          resumed_on = std::this_thread::get_id();
        },
        asio::detached);
    io.run();  // returns only once the coroutine has finished
    stack.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    if (fail) {
      EXPECT_EQ(to_string(got->error()), "connection closed");
    } else {
      EXPECT_EQ(got->value(), 42);
    }
  }
}

}  // namespace
}  // namespace zarvo_rtc::webrtc
