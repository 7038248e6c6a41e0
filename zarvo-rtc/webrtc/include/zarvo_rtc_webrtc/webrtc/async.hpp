#pragma once
// The stack's completions as Asio asynchronous operations, so that engine
// coroutines can await them:
//   auto offer = co_await webrtc::async::call<SessionDescription>(
//       [&](auto done) { pc->create_offer(std::move(done)); }, asio::use_awaitable);
// The completion arrives on a stack thread; the handler runs on its own
// executor, which is kept busy until then.
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::webrtc::async {

template <class T, class Start, class Token>
auto call(Start start, Token&& token) {
  return boost::asio::async_initiate<Token, void(Result<T>)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto work = boost::asio::make_work_guard(handler);
        using Work = decltype(work);
        auto pending = std::make_shared<std::pair<Handler, Work>>(std::move(handler), std::move(work));
        start(Completion<T>([pending](Result<T> result) {
          auto executor = pending->second.get_executor();
          boost::asio::post(executor, [pending, result = std::move(result)]() mutable {
            std::move(pending->first)(std::move(result));
            pending->second.reset();
          });
        }));
      },
      token);
}

}  // namespace zarvo_rtc::webrtc::async
