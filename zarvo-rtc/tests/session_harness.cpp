/*
 * Drives a Session as the engine's main loop would, with GStreamer receivers standing in for
 * remote viewers. Test threads hand coroutine actions to run(), which blocks until a single loop
 * coroutine on a strand has executed them. Between actions that loop drains the engine context's
 * report channels, relays the session's offers and both sides' ICE candidates, and copies engine
 * events into a list that tests read. The queues, maps and event list it shares with test threads
 * are guarded by mutex_.
 */
#include "session_harness.hpp"

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "zarvo_rtc/engine/bitrate.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc_webrtc/webrtc/async.hpp"
#include "zarvo_signal/client.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitable in loop() for a
// mismatched delete (a false positive on coroutine frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zarvo_rtc::engine::testing {

using zarvo_core::protocol::ClientMsg;

SessionHarness::SessionHarness(zarvo_media::probe::MediaProbe probe, std::shared_ptr<EngineClock> clock)
    : clock_(std::move(clock)), strand_(boost::asio::make_strand(io_)) {
  // Four threads run io_, and the loop is serialised on strand_; the guard keeps them alive while
  // the loop waits on its timer.
  work_.emplace(boost::asio::make_work_guard(io_));
  auto [events, view] = EventChannel::create();
  view_.emplace(std::move(view));
  auto [ctx, rx] = ctx::make_engine_ctx(std::move(events));
  ctx_ = std::move(ctx);
  rx_.emplace(std::move(rx));
  session_ = std::make_unique<Session>(io_.get_executor(), std::move(probe));
  session_->peer_options.local_addresses = {"127.0.0.1"};
  install_signaling(*session_);
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  // The handler always sets loop_done_, even after an exception, because the destructor waits on
  // it before freeing anything the loop uses.
  boost::asio::co_spawn(strand_, loop(), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "harness loop: " << x.what();
      }
    }
    loop_done_.set_value();
  });
}

SessionHarness::~SessionHarness() {
  // Ending the session needs the loop still running, so it comes before stop_; the receivers, the
  // session and the channels are freed only after the loop has finished, because it dereferences
  // all of them; the work guard goes last so the io threads can return and be joined.
  run([](Session& s, const ctx::EngineCtx&) -> boost::asio::awaitable<void> {
    co_await end_session(s);
  });
  stop_ = true;
  loop_done_.get_future().wait();
  receivers_.clear();
  session_.reset();
  signal_rx_.reset();
  rx_.reset();
  work_.reset();
  for (auto& t : threads_) t.join();
}

// Replaces signal_rx_, so the loop relays offers from the newest channel only; a session given a
// new channel must be the one the harness drives.
void SessionHarness::install_signaling(Session& session) {
  auto [tx, rx] = zarvo_core::channel::BoundedChannel<ClientMsg>::create(zarvo_signal::QUEUE_CAPACITY);
  session.signaling.tx = std::move(tx);
  signal_rx_.emplace(std::move(rx));
}

// Blocks the caller up to 60 s; called from inside an action it would wait out the whole 60 s,
// since the loop runs one action at a time. After a timeout the action stays queued and may still
// run.
void SessionHarness::run(std::function<boost::asio::awaitable<void>(Session&, const ctx::EngineCtx&)> action) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(mutex_);
    actions_.emplace_back(std::move(action), done);
  }
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "an action did not finish";
    return;
  }
  finished.get();
}

// A receiver is made once per id: later calls return it and ignore their options.
webrtc::testing::GstReceiver& SessionHarness::receiver(const zarvo_core::id::PeerId& id,
                                                      webrtc::testing::GstReceiver::Options options) {
  std::lock_guard lock(mutex_);
  auto& slot = receivers_[id];
  if (!slot) {
    slot = std::make_unique<webrtc::testing::GstReceiver>(options);
    slot->on_candidate([this, id](unsigned mline, std::string candidate) {
      std::lock_guard inner(mutex_);
      // "candidate:F C transport priority address port typ ..."
      std::istringstream fields(candidate);
      std::string foundation, component, transport, priority, address;
      int port = 0;
      fields >> foundation >> component >> transport >> priority >> address >> port;
      if ((transport == "UDP" || transport == "udp") && port > 0) receiver_ports_[id].push_back(port);
      remote_candidates_.emplace_back(
          id, ctx::CandidateRecord{std::move(candidate), std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt});
    });
  }
  return *slot;
}

std::vector<int> SessionHarness::receiver_udp_ports(const zarvo_core::id::PeerId& id) {
  std::lock_guard lock(mutex_);
  auto it = receiver_ports_.find(id);
  // A copy, empty for an id with no UDP candidate yet.
  return it == receiver_ports_.end() ? std::vector<int>{} : it->second;
}

void SessionHarness::forget_receivers() {
  // On the loop, which is the only user of a receiver outside the lock.
  run([this](Session&, const ctx::EngineCtx&) -> boost::asio::awaitable<void> {
    // The receivers are swapped out under the lock but destroyed when the action ends, after the
    // lock is released; the pending remote candidates are cleared so none reaches the next
    // session's peers.
    std::map<zarvo_core::id::PeerId, std::unique_ptr<webrtc::testing::GstReceiver>> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(receivers_);
      remote_candidates_.clear();
    }
    co_return;
  });
}

std::optional<ClientMsg::Offer> SessionHarness::take_unanswered_offer() {
  // The loop relays what the session sent on its next pass.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (!unanswered_.empty()) {
        auto offer = std::move(unanswered_.front());
        unanswered_.pop_front();
        return offer;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::vector<EngineEvent> SessionHarness::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

boost::asio::awaitable<void> SessionHarness::relay_offer(ClientMsg::Offer offer) {
  webrtc::testing::GstReceiver* receiver = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (auto it = receivers_.find(offer.to); it != receivers_.end()) receiver = it->second.get();
    if (!receiver) {
      // An offer to an id with no receiver is kept for take_unanswered_offer.
      unanswered_.push_back(std::move(offer));
      co_return;
    }
  }
  const std::string answer = receiver->answer(offer.sdp);
  auto description = webrtc::answer_from_sdp(answer);
  if (!description) {
    ADD_FAILURE() << "no answer from the receiver of " << offer.to.as_str();
    co_return;
  }
  // The peer may have left while the receiver was answering; the answer is then dropped.
  auto it = session_->peers.find(offer.to);
  if (it == session_->peers.end()) co_return;
  auto peer = it->second;
  webrtc::PeerConnection* pc = peer->pc.get();
  webrtc::SessionDescription* d = &*description;
  auto set = co_await webrtc::async::call<void>(
      [pc, d](auto done) { pc->set_remote_description(std::move(*d), std::move(done)); }, boost::asio::use_awaitable);
  if (!set) {
    ADD_FAILURE() << "set remote answer: " << to_string(set.error());
    co_return;
  }
  // Only from here does add_remote_candidate pass candidates on; those that came earlier were held
  // in pending_candidates and are applied now, in arrival order.
  peer->remote_set = true;
  std::vector<ctx::CandidateRecord> pending;
  pending.swap(peer->pending_candidates);
  for (auto& c : pending) co_await add_remote_candidate(offer.to, std::move(c));
}

boost::asio::awaitable<void> SessionHarness::add_remote_candidate(const zarvo_core::id::PeerId& id,
                                                                 ctx::CandidateRecord candidate) {
  auto it = session_->peers.find(id);
  if (it == session_->peers.end()) co_return;
  auto peer = it->second;
  // A candidate added before the remote answer is deferred rather than refused; relay_offer
  // flushes it.
  if (!peer->remote_set) {
    peer->pending_candidates.push_back(std::move(candidate));
    co_return;
  }
  webrtc::PeerConnection* pc = peer->pc.get();
  ctx::CandidateRecord* c = &candidate;
  auto added = co_await webrtc::async::call<void>(
      [pc, c](auto done) { pc->add_ice_candidate(std::move(*c), std::move(done)); }, boost::asio::use_awaitable);
  (void)added;
}

boost::asio::awaitable<void> SessionHarness::loop() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // stop_ is checked once per pass, so shutdown waits for the current action and one round of
  // draining.
  while (!stop_) {
    std::optional<std::pair<std::function<boost::asio::awaitable<void>(Session&, const ctx::EngineCtx&)>,
                            std::shared_ptr<std::promise<void>>>>
        action;
    {
      std::lock_guard lock(mutex_);
      if (!actions_.empty()) {
        action.emplace(std::move(actions_.front()));
        actions_.pop_front();
      }
    }
    // At most one action per pass, so reports, offers and candidates are handled between
    // successive actions.
    if (action) {
      co_await action->first(*session_, ctx_);
      action->second->set_value();
    }
    while (auto report = rx_->pipeline_rx.try_receive()) {
      co_await pipeline::handle_pipeline_report(*session_, std::move(*report), ctx_);
    }
    while (auto report = rx_->rtcp_rx.try_receive()) {
      if (std::holds_alternative<ctx::RtcpReport::Loss>(*report)) ++losses_;
      // losses_ counts only Loss reports; every report still goes to the bitrate controller with
      // the harness's clock.
      bitrate::handle_rtcp_report(*session_, *report, ctx_, clock_->now());
    }
    while (auto state = rx_->peer_state_rx.try_receive()) {
      emit(ctx_.events, EngineEvent::PeerState{state->peer_id, state->state});
    }
    while (signal_rx_) {
      auto message = signal_rx_->try_receive();
      if (!message) break;
      // Only offers are relayed; any other signaling message is dropped.
      if (auto* offer = std::get_if<ClientMsg::Offer>(&*message)) co_await relay_offer(std::move(*offer));
    }
    while (auto local = rx_->candidate_rx.try_receive()) {
      webrtc::testing::GstReceiver* receiver = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (auto it = receivers_.find(local->peer_id); it != receivers_.end()) receiver = it->second.get();
      }
      if (receiver) receiver->add_candidate(local->candidate.sdp_mline_index.value_or(0), local->candidate.candidate);
    }
    std::deque<std::pair<zarvo_core::id::PeerId, ctx::CandidateRecord>> remote;
    {
      std::lock_guard lock(mutex_);
      remote.swap(remote_candidates_);
    }
    for (auto& [id, candidate] : remote) co_await add_remote_candidate(id, std::move(candidate));
    {
      // Collected under mutex_ so events() on a test thread copies a whole list.
      std::lock_guard lock(mutex_);
      while (auto event = view_->try_receive()) events_.push_back(std::move(*event));
    }
    // The 5 ms tick bounds how long any report, offer or candidate waits to be handled.
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace zarvo_rtc::engine::testing
