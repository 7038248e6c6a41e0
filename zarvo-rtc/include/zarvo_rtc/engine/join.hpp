#pragma once
// Entering the room: spawn_join starts one join attempt as a task
// (signaling_task), which joins with zarvo_signal::join_room and reports a
// ctx::JoinOutcome tagged with the session's epoch; the main loop hands an
// accepted outcome to accept_join, which installs the connection, adopts the
// welcome (handle_welcome) and announces our media. Every join starts with
// join_afresh: the connection is dropped, drop_viewers_and_reset_bitrate
// clears every viewer and the bitrate controller's per-viewer state, and
// spawn_join starts the attempt.
//
//   co_await join::join_afresh(session, ctx);                   // go-live, lost connection, back-off
//   ... a JoinOutcome of the current epoch arrives ...
//   auto accepted = co_await join::accept_join(session, std::move(joined), welcome, ctx);
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zarvo_core/id.hpp"
#include "zarvo_core/protocol.hpp"
#include "zarvo_rtc/engine/ctx.hpp"
#include "zarvo_rtc/engine/error.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_signal/client.hpp"

namespace zarvo_rtc::engine::join {

// Starts one join attempt: unless the session lacks a room, a user name or a
// signaling URL (then nothing at all happens), sets `joining`, emits
// "connecting {url} room {room}", logs "join_room {} {} epoch={}" (target
// "zarvo_rtc::engine::signaling") and spawns signaling_task, detached, with
// copies and session.signaling_options. Never waits.
void spawn_join(Session& session, const ctx::EngineCtx& ctx);

// Joins the room and sends exactly one JoinOutcome for `epoch` on `join_tx`:
// the connection and its welcome, or the client's error.
// A report nobody receives is dropped, closing its connection. Touches no
// session and emits nothing.
boost::asio::awaitable<void> signaling_task(std::string signaling_url, std::string user_name,
                                            zarvo_core::id::RoomCode room, Epoch epoch, zarvo_signal::Options options,
                                            ctx::ReportSender<ctx::JoinOutcome> join_tx);

// Closes and drops every viewer, forgets our id, resets the bitrate
// controller to its ceiling
// (clamped) with kbps = the ceiling, and emits ViewerCount 0. The room, the
// state, the back-off, the pipelines and the signaling connection stay
// (join_afresh drops the connection first).
//
// The reset would leave a running encoder at a lowered rate that nothing
// raises again, so while a pipeline runs or starts and the reset ceiling differs from the
// rate of the latest start, the ceiling goes through pipeline::retarget_bitrate
// ("abr {} → {} kbps (cap {})", Bitrate, restart or deferral), so the
// encoder follows the reported target again.
boost::asio::awaitable<void> drop_viewers_and_reset_bitrate(Session& session, const ctx::EngineCtx& ctx);

// Drops the signaling connection, then every viewer and the bitrate
// controller's per-viewer state (drop_viewers_and_reset_bitrate, ViewerCount
// 0), then starts a join (spawn_join, "connecting {} room {}"). The main loop
// runs it after a go-live, when the connection ends and when the back-off has
// passed; it touches neither the state nor the back-off.
boost::asio::awaitable<void> join_afresh(Session& session, const ctx::EngineCtx& ctx);

// Adopts a welcome: refuses a Guest role (Error::WrongRole, the session
// unchanged); else takes our id and the ICE list, resets the back-off, goes
// Live, emits "ice stun" or "ice stun+turn", Published for the first welcome
// after a go-live (the state was Starting), adds every listed participant
// (add_viewer; the first failure ends it and is returned) and emits
// ViewerCount.
boost::asio::awaitable<std::expected<void, Error>> handle_welcome(Session& session,
                                                                  const zarvo_core::protocol::ServerMsg::Welcome& welcome,
                                                                  const ctx::EngineCtx& ctx);

// Accepts a join of the current epoch: installs the connection (replacing
// any earlier one), runs handle_welcome and, on success, sends
// ClientMsg::Media {screen, no camera, mic = audio runs} (with
// Session::post). On failure the new connection is dropped again and the error is
// returned for the loop's "welcome rejected ({}); retrying".
boost::asio::awaitable<std::expected<void, Error>> accept_join(Session& session,
                                                               zarvo_signal::SignalConnection connection,
                                                               const zarvo_core::protocol::ServerMsg::Welcome& welcome,
                                                               const ctx::EngineCtx& ctx);

}  // namespace zarvo_rtc::engine::join
