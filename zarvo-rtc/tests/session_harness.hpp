#pragma once
// A Session driven the way the main loop drives it, for end-to-end tests:
// one coroutine on a strand takes the engine's internal reports, the offers
// the session sends and the test's own actions, one at a time, and relays
// offers, answers and candidates between the session's viewers and
// GStreamer receivers on loopback.
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "gst_receiver.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_rtc/engine/ctx.hpp"
#include "zarvo_rtc/engine/options.hpp"

namespace zarvo_rtc::engine::testing {

class SessionHarness {
 public:
  // `probe` for the session; its viewers gather on 127.0.0.1 only. The
  // bitrate controller takes its time from `clock`, as the main loop does
  // (a ManualClock that the test never moves keeps every hold period going).
  explicit SessionHarness(zarvo_media::probe::MediaProbe probe,
                          std::shared_ptr<EngineClock> clock = steady_engine_clock());
  ~SessionHarness();

  // Runs `action` between two reports, as a main loop handler, and waits for it.
  void run(std::function<boost::asio::awaitable<void>(Session&, const ctx::EngineCtx&)> action);

  // A GStreamer receiver that answers the offers to `id` (the viewer joins
  // with add_viewer through run()).
  webrtc::testing::GstReceiver& receiver(const zarvo_core::id::PeerId& id,
                                         webrtc::testing::GstReceiver::Options options = {});
  // Offers to viewers that have no receiver are kept here instead; waits up
  // to 5 s for one.
  std::optional<zarvo_core::protocol::ClientMsg::Offer> take_unanswered_offer();
  // Drops every receiver (their connections end with them).
  void forget_receivers();
  // A new signaling queue for the session (as an accepted join installs);
  // call inside run().
  void install_signaling(Session& session);

  // The UDP ports of the candidates `id`'s receiver has gathered so far.
  std::vector<int> receiver_udp_ports(const zarvo_core::id::PeerId& id);

  // Every event so far, in order.
  std::vector<EngineEvent> events();
  // Losses the session's viewers reported.
  int losses() const { return losses_; }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<void> relay_offer(zarvo_core::protocol::ClientMsg::Offer offer);
  boost::asio::awaitable<void> add_remote_candidate(const zarvo_core::id::PeerId& id, ctx::CandidateRecord candidate);

  std::shared_ptr<EngineClock> clock_;
  boost::asio::io_context io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;

  std::optional<EventReceiver> view_;
  ctx::EngineCtx ctx_;
  std::optional<ctx::EngineReceivers> rx_;
  std::optional<zarvo_core::channel::BoundedReceiver<zarvo_core::protocol::ClientMsg>> signal_rx_;
  std::unique_ptr<Session> session_;

  std::mutex mutex_;
  std::vector<EngineEvent> events_;
  std::deque<std::pair<std::function<boost::asio::awaitable<void>(Session&, const ctx::EngineCtx&)>,
                       std::shared_ptr<std::promise<void>>>>
      actions_;
  std::map<zarvo_core::id::PeerId, std::unique_ptr<webrtc::testing::GstReceiver>> receivers_;
  std::deque<std::pair<zarvo_core::id::PeerId, ctx::CandidateRecord>> remote_candidates_;
  std::map<zarvo_core::id::PeerId, std::vector<int>> receiver_ports_;
  std::deque<zarvo_core::protocol::ClientMsg::Offer> unanswered_;
  std::atomic<int> losses_{0};
  std::atomic<bool> stop_{false};
  std::promise<void> loop_done_;
};

}  // namespace zarvo_rtc::engine::testing
