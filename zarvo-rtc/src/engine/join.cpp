/*
 * Joins the signaling room and handles the answer. spawn_join marks the session as joining and
 * starts signaling_task detached; that task sends a JoinOutcome tagged with the session's epoch
 * through join_tx. The loop then hands a Welcome to accept_join, which installs the connection,
 * applies the welcome through handle_welcome and announces the media. join_afresh drops the old
 * connection and all viewers, resets the bitrate controller to its ceiling and starts a new join.
 */
#include "zarvo_rtc/engine/join.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "zarvo_core/log.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/engine/viewers.hpp"

namespace zarvo_rtc::engine::join {

using zarvo_core::protocol::ClientMsg;
using zarvo_core::protocol::ServerMsg;

void spawn_join(Session& session, const ctx::EngineCtx& ctx) {
  // Without a room, a user name or a service address, no join starts and joining is left as it
  // was.
  if (!session.room || session.user_name.empty() || session.signaling_url.empty()) return;
  session.joining = true;
  const std::string room_text = to_string(*session.room);
  emit(ctx.events, EngineEvent::Notice{fmt::format("connecting {} room {}", session.signaling_url, room_text)});
  zarvo_core::log::get("zarvo_rtc::engine::signaling")
      ->info("join_room {} {} epoch={}", session.signaling_url, room_text, session.epoch);
  // The task gets its own copies of the inputs and the epoch, so the session can change while it
  // runs; a later join's bumped epoch is what marks this outcome stale.
  boost::asio::co_spawn(session.executor,
                        signaling_task(session.signaling_url, session.user_name, *session.room, session.epoch,
                                       session.signaling_options, ctx.join_tx),
                        boost::asio::detached);
}

boost::asio::awaitable<void> signaling_task(std::string signaling_url, std::string user_name,
                                            zarvo_core::id::RoomCode room, Epoch epoch, zarvo_signal::Options options,
                                            ctx::ReportSender<ctx::JoinOutcome> join_tx) {
  auto joined = co_await zarvo_signal::join_room(std::move(signaling_url), room, std::move(user_name),
                                                 std::move(options));
  // The outcome is sent whether the join worked or not; a failed send is ignored.
  if (joined) {
    (void)join_tx.send(ctx::JoinOutcome{
        epoch, ctx::JoinOutcome::Joined{std::move(joined->first), ServerMsg{std::move(joined->second)}}});
  } else {
    (void)join_tx.send(ctx::JoinOutcome{epoch, std::unexpected(std::move(joined.error()))});
  }
}

boost::asio::awaitable<void> drop_viewers_and_reset_bitrate(Session& session, const ctx::EngineCtx& ctx) {
  for (auto& [id, peer] : session.peers) peer->close();
  session.peers.clear();
  session.refresh_tracks();
  session.peer_id.reset();

  // The new controller starts at the old ceiling kept within range; for example, a ceiling above
  // MAX_KBPS becomes MAX_KBPS.
  const std::uint32_t ceiling = std::clamp(session.abr.max_kbps, abr::MIN_KBPS, abr::MAX_KBPS);
  session.abr = abr::Abr(ceiling);
  const bool encoding = session.video.has_value() || session.starting;
  // Only an encoder that runs or is starting at a different rate needs retargeting. Otherwise the
  // target is just stored, and a pending change equal to the running rate is dropped as already
  // met.
  if (encoding && session.state != SessionState::Idle && ceiling != session.pipeline_kbps) {
    // The encoder runs (or starts) at a rate the reset just forgot: follow the target.
    pipeline::retarget_bitrate(session, ceiling, ctx);
  } else {
    session.kbps = ceiling;
    if (ceiling == session.pipeline_kbps) session.pending_kbps.reset();
  }
  emit(ctx.events, EngineEvent::ViewerCount{0});
  co_return;
}

boost::asio::awaitable<void> join_afresh(Session& session, const ctx::EngineCtx& ctx) {
  session.signaling.drop();
  co_await drop_viewers_and_reset_bitrate(session, ctx);
  spawn_join(session, ctx);
}

boost::asio::awaitable<std::expected<void, Error>> handle_welcome(Session& session, const ServerMsg::Welcome& welcome,
                                                                  const ctx::EngineCtx& ctx) {
  // The desktop must publish as host, so a guest role fails the welcome before any session state
  // changes.
  if (welcome.role == zarvo_core::id::Role::Guest) {
    co_return std::unexpected(Error(Error::WrongRole{welcome.role}));
  }
  session.peer_id = welcome.peer_id;
  session.ice = welcome.ice;
  // Viewers' connections take the servers by address: look their names up
  // now, while no viewer waits.
  peer::look_up_ice_servers(session.ice);
  session.reconnect_backoff = INITIAL_RECONNECT_BACKOFF;
  const SessionState old = std::exchange(session.state, SessionState::Live);
  emit(ctx.events, EngineEvent::Notice{fmt::format("ice {}", session.ice.has_turn() ? "stun+turn" : "stun")});
  // Published is emitted only for the first welcome after a go-live; a rejoin from Reconnecting
  // turns Live without it.
  if (old == SessionState::Starting) emit(ctx.events, EngineEvent::Published{session.epoch, welcome.room});
  for (const auto& info : welcome.peers) {
    // The first viewer that cannot be added ends the welcome. Viewers added so far stay, and the
    // state is already Live.
    auto added = co_await viewers::add_viewer(info, session, ctx);
    if (!added) co_return std::unexpected(added.error());
  }
  emit(ctx.events, EngineEvent::ViewerCount{session.peers.size()});
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<void, Error>> accept_join(Session& session,
                                                               zarvo_signal::SignalConnection connection,
                                                               const ServerMsg::Welcome& welcome,
                                                               const ctx::EngineCtx& ctx) {
  session.signaling.install(std::move(connection));
  auto welcomed = co_await handle_welcome(session, welcome, ctx);
  if (!welcomed) {
    // A refused welcome also drops the connection just installed, so the loop sees no connection
    // and waits to rejoin.
    session.signaling.drop();
    co_return std::unexpected(welcomed.error());
  }
  // Announces a screen and no camera; the mic flag follows whether the session has audio.
  ClientMsg media = ClientMsg::Media{{.screen = true, .camera = false, .mic = session.audio.has_value()}};
  co_await session.post(std::move(media));
  co_return std::expected<void, Error>{};
}

}  // namespace zarvo_rtc::engine::join
