// run_engine: the main loop and its eight-branch select. The one translation
// unit of the engine that compiles Asio's parallel group.
#include "zarvo_rtc/engine/run.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "zarvo_core/log.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_rtc/engine/bitrate.hpp"
#include "zarvo_rtc/engine/ctx.hpp"
#include "zarvo_rtc/engine/join.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/engine/audio.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_rtc/engine/signaling.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitable for a mismatched
// delete (a false positive on coroutine frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zarvo_rtc::engine {

namespace asio = boost::asio;
using zarvo_core::protocol::ClientMsg;
using zarvo_core::protocol::ServerMsg;

namespace {

// The eight sources, in the order a pass polls them from its start branch.
enum Branch : unsigned {
  COMMAND = 0,
  PIPELINE = 1,
  JOIN = 2,
  SIGNAL = 3,
  TIMER = 4,
  RTCP = 5,
  CANDIDATE = 6,
  PEER_STATE = 7,
};
constexpr unsigned BRANCHES = 8;

// The branch a pass polls first: uniform over the eight, from a cheap
// generator of the calling thread.
unsigned start_branch() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return static_cast<unsigned>(generator() % BRANCHES);
}

std::string probe_notice(const zarvo_media::probe::MediaProbe& probe) {
  std::string notes = "[";
  for (std::size_t i = 0; i < probe.notes.size(); ++i) {
    if (i > 0) notes += ", ";
    zarvo_core::text::append_quoted(notes, probe.notes[i]);
  }
  notes += "]";
  return fmt::format("media probe encoder={} codec={} available={} capture={} hw={} gpu={} {}",
                     to_string(probe.h264_encoder), to_string(probe.codec),
                     zarvo_media::probe::debug_string(probe.available), to_string(probe.capture),
                     probe.h264_encoder.is_hardware(), to_string(probe.gpu), notes);
}

// Failed joins wait longer: at least the initial wait, doubled, at most the cap.
void grow_backoff(Session& session) {
  if (session.reconnect_backoff < INITIAL_RECONNECT_BACKOFF) {
    session.reconnect_backoff = INITIAL_RECONNECT_BACKOFF;
  } else {
    session.reconnect_backoff = std::min<std::chrono::milliseconds>(session.reconnect_backoff * 2, MAX_RECONNECT_BACKOFF);
  }
}

class Loop {
 public:
  Loop(CommandReceiver commands, EventSender events, EngineOptions options, asio::any_io_executor executor,
       zarvo_media::probe::MediaProbe probe)
      : commands_(std::move(commands)),
        options_(std::move(options)),
        session_(std::move(executor), std::move(probe)) {
    auto [ctx, receivers] = ctx::make_engine_ctx(std::move(events));
    ctx_ = std::move(ctx);
    rx_.emplace(std::move(receivers));
    session_.peer_options = options_.peer;
    session_.signaling_options = options_.signaling;
    session_.signal_send_timeout = options_.signal_send_timeout;
  }

  asio::awaitable<void> run() {
    emit(ctx_.events, EngineEvent::Notice{probe_notice(session_.probe)});
    for (;;) {
      const std::optional<EngineClock::time_point> deadline = timer_deadline();
      const unsigned start = start_branch();
      std::optional<unsigned> branch;
      for (;;) {
        branch = first_ready(start, deadline);
        if (branch) break;
        co_await wait_any(deadline);
      }
      const bool go_on = co_await handle(*branch);
      if (!go_on) co_return;
      if (session_.signaling.lost) co_await signaling::connection_ended(session_, ctx_);
    }
  }

 private:
  // The shorter of the bitrate hold and the rejoin wait, taken afresh on
  // every pass; none when neither applies.
  std::optional<EngineClock::time_point> timer_deadline() const {
    const auto now = options_.clock->now();
    std::optional<EngineClock::time_point> deadline;
    const auto& abr = session_.abr;
    if (abr.last_change && abr::passes_change_threshold(abr.desired_kbps(), abr.target_kbps)) {
      const auto elapsed = now - *abr.last_change;
      deadline = elapsed >= abr::HOLD ? now : now + (abr::HOLD - elapsed);
    }
    if (awaiting_rejoin()) {
      const auto rejoin = now + session_.reconnect_backoff;
      deadline = deadline ? std::min(*deadline, rejoin) : rejoin;
    }
    return deadline;
  }

  // The session runs and has a room but neither a connection nor a join under
  // way: the timer counts down its back-off.
  bool awaiting_rejoin() const {
    return session_.state != SessionState::Idle && !session_.signaling.rx && !session_.joining && session_.room;
  }

  // A rejoin can start when the back-off has passed: a join also needs the
  // user name and the service's address (a go-live without them never joins;
  // its timer fires without effect).
  bool can_rejoin() const {
    return awaiting_rejoin() && !session_.user_name.empty() && !session_.signaling_url.empty();
  }

  // A join failed or its answer was refused: rejoin after a longer wait.
  void retry_later(std::string notice) {
    session_.state = SessionState::Reconnecting;
    grow_backoff(session_);
    emit(ctx_.events, EngineEvent::Notice{std::move(notice)});
  }

  bool ready(unsigned branch, const std::optional<EngineClock::time_point>& deadline) const {
    switch (branch) {
      case COMMAND: return commands_.ready();
      case PIPELINE: return rx_->pipeline_rx.ready();
      case JOIN: return rx_->join_rx.ready();
      case SIGNAL: return session_.signaling.rx && session_.signaling.rx->ready();
      case TIMER: return deadline && options_.clock->now() >= *deadline;
      case RTCP: return rx_->rtcp_rx.ready();
      case CANDIDATE: return rx_->candidate_rx.ready();
      case PEER_STATE: return rx_->peer_state_rx.ready();
      default: return false;
    }
  }

  // The first ready branch in cyclic order from `start`.
  std::optional<unsigned> first_ready(unsigned start, const std::optional<EngineClock::time_point>& deadline) const {
    for (unsigned i = 0; i < BRANCHES; ++i) {
      const unsigned branch = (start + i) % BRANCHES;
      if (ready(branch, deadline)) return branch;
    }
    return std::nullopt;
  }

  // Waits until some branch may be ready. Every wait takes nothing (the
  // channels' wait_ready, the clock's sleep), so the losers lose no message.
  // Runs on the loop's strand, so that the group cancels its losers there.
  asio::awaitable<void> wait_any(const std::optional<EngineClock::time_point>& deadline) {
    const auto strand = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(strand, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(BRANCHES);
    ops.push_back(asio::co_spawn(strand, commands_.wait_ready(), asio::deferred));
    ops.push_back(asio::co_spawn(strand, rx_->pipeline_rx.wait_ready(), asio::deferred));
    ops.push_back(asio::co_spawn(strand, rx_->join_rx.wait_ready(), asio::deferred));
    if (auto& rx = session_.signaling.rx) ops.push_back(asio::co_spawn(strand, rx->wait_ready(), asio::deferred));
    if (deadline) ops.push_back(asio::co_spawn(strand, options_.clock->sleep_until(*deadline), asio::deferred));
    ops.push_back(asio::co_spawn(strand, rx_->rtcp_rx.wait_ready(), asio::deferred));
    ops.push_back(asio::co_spawn(strand, rx_->candidate_rx.wait_ready(), asio::deferred));
    ops.push_back(asio::co_spawn(strand, rx_->peer_state_rx.wait_ready(), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)done;  // the cancelled waits end with operation_aborted; nothing was taken
  }

  // Runs the winner's handler to its end; false to leave the loop.
  asio::awaitable<bool> handle(unsigned branch) {
    switch (branch) {
      case COMMAND: {
        auto command = commands_.try_receive();
        if (!command) {
          if (command.error() == zarvo_core::channel::TryReceiveError::Closed) co_return false;
          co_return true;
        }
        co_return co_await on_command(std::move(*command));
      }
      case PIPELINE: {
        auto report = rx_->pipeline_rx.try_receive();
        if (report) co_await pipeline::handle_pipeline_report(session_, std::move(*report), ctx_);
        co_return true;
      }
      case JOIN: {
        auto outcome = rx_->join_rx.try_receive();
        if (outcome) co_await on_join(std::move(*outcome));
        co_return true;
      }
      case SIGNAL: {
        auto message = session_.signaling.rx->try_receive();
        if (message) {
          co_await signaling::handle_server_msg(session_, std::move(*message), ctx_, options_.clock->now());
        } else if (message.error() == zarvo_core::channel::TryReceiveError::Closed) {
          co_await signaling::connection_ended(session_, ctx_);
        }
        co_return true;
      }
      case TIMER:
        co_await on_timer();
        co_return true;
      case RTCP: {
        auto report = rx_->rtcp_rx.try_receive();
        if (report) bitrate::handle_rtcp_report(session_, *report, ctx_, options_.clock->now());
        co_return true;
      }
      case CANDIDATE: {
        auto local = rx_->candidate_rx.try_receive();
        if (local) {
          // The username fragment is not sent.
          ClientMsg ice = ClientMsg::Ice{local->peer_id, std::move(local->candidate.candidate),
                                         std::move(local->candidate.sdp_mid), local->candidate.sdp_mline_index};
          co_await session_.post(std::move(ice));
        }
        co_return true;
      }
      case PEER_STATE: {
        auto state = rx_->peer_state_rx.try_receive();
        if (state) emit(ctx_.events, EngineEvent::PeerState{std::move(state->peer_id), std::move(state->state)});
        co_return true;
      }
      default: co_return true;
    }
  }

  asio::awaitable<bool> on_command(EngineCommand command) {
    if (std::holds_alternative<EngineCommand::Terminate>(command)) {
      co_await end_session(session_);
      co_return false;
    }
    if (std::holds_alternative<EngineCommand::Stop>(command)) {
      const Epoch ended = session_.epoch;
      co_await end_session(session_);
      emit(ctx_.events, EngineEvent::ViewerCount{0});
      emit(ctx_.events, EngineEvent::Ended{ended});
      co_return true;
    }
    co_await go_live(std::get<EngineCommand::GoLive>(std::move(command)));
    co_return true;
  }

  asio::awaitable<void> go_live(EngineCommand::GoLive live) {
    if (session_.state != SessionState::Idle) co_return;
    session_.test_source = live.test_source;
    session_.state = SessionState::Starting;
    session_.epoch += 1;
    session_.codec = session_.probe.encoding_for(live.codec).codec;
    if (session_.codec != live.codec) {
      zarvo_core::log::get("zarvo_rtc::engine::pipeline")
          ->warn("{} encoder missing; using H264", to_string(live.codec));
    }
    session_.width = std::max(live.width, MIN_WIDTH);
    session_.height = std::max(live.height, MIN_HEIGHT);
    session_.fps = std::max(live.fps, MIN_FPS);
    const std::uint32_t kbps = std::clamp(live.kbps, abr::MIN_KBPS, abr::MAX_KBPS);
    session_.abr = abr::Abr(kbps);
    session_.kbps = session_.abr.target_kbps;
    session_.user_name = std::move(live.user_name);
    session_.signaling_url = std::move(live.signaling_url);
    session_.reconnect_backoff = INITIAL_RECONNECT_BACKOFF;
    session_.room = zarvo_core::id::RoomCode::generate();
    emit(ctx_.events, EngineEvent::RoomReady{session_.epoch, *session_.room});
    emit(ctx_.events, EngineEvent::Bitrate{session_.kbps, session_.abr.max_kbps});
    pipeline::start_pipeline(session_, ctx_);
    audio::start_audio(session_, ctx_);
    co_await join::join_afresh(session_, ctx_);
  }

  asio::awaitable<void> on_join(ctx::JoinOutcome outcome) {
    // Another epoch's outcome is dropped here, closing a connection it carries.
    if (outcome.epoch != session_.epoch) co_return;
    session_.joining = false;
    if (session_.state == SessionState::Idle) co_return;
    if (!outcome.result) {
      retry_later(fmt::format("signaling not ready ({}); retrying", outcome.result.error()));
      co_return;
    }
    auto& joined = *outcome.result;
    if (const auto* welcome = std::get_if<ServerMsg::Welcome>(&joined.answer)) {
      auto accepted = co_await join::accept_join(session_, std::move(joined.connection), *welcome, ctx_);
      if (!accepted) retry_later(fmt::format("welcome rejected ({}); retrying", to_string(accepted.error())));
      co_return;
    }
    retry_later(fmt::format("unexpected welcome: {}", zarvo_core::protocol::debug_string(joined.answer)));
  }

  asio::awaitable<void> on_timer() {
    if (can_rejoin()) co_await join::join_afresh(session_, ctx_);
    bitrate::reconsider_bitrate(session_, ctx_, options_.clock->now());
  }

  CommandReceiver commands_;
  EngineOptions options_;
  Session session_;
  ctx::EngineCtx ctx_;
  std::optional<ctx::EngineReceivers> rx_;
};

asio::awaitable<void> main_loop(CommandReceiver commands, EventSender events, EngineOptions options,
                                asio::any_io_executor executor) {
  // The probe runs ffmpeg's listings and waits for them, once, before the loop.
  auto probe = options.probe ? *options.probe : zarvo_media::probe::probe();
  Loop loop(std::move(commands), std::move(events), std::move(options), std::move(executor), std::move(probe));
  co_await loop.run();
}

}  // namespace

asio::awaitable<void> run_engine(CommandReceiver commands, EventSender events, EngineOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  // Every select runs on a strand (the group cancels its losers from the
  // winner's thread); the session's tasks run on the caller's executor.
  const auto strand = asio::make_strand(executor);
  co_await asio::co_spawn(strand, main_loop(std::move(commands), std::move(events), std::move(options), executor),
                          asio::use_awaitable);
}

}  // namespace zarvo_rtc::engine
