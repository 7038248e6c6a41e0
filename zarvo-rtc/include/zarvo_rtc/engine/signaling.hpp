#pragma once
// The main loop's handling of the signaling connection: every
// ServerMsg that arrives on it, and its end, after which the engine joins the
// same room again at once. Each handler holds the loop until it has finished.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "zarvo_core/protocol.hpp"
#include "zarvo_rtc/abr.hpp"
#include "zarvo_rtc/engine/ctx.hpp"
#include "zarvo_rtc/engine/session.hpp"

namespace zarvo_rtc::engine::signaling {

// One message from the service:
// - Welcome: handle_welcome on the current connection; an error is a Fault.
// - PeerJoined: add_viewer; an error is a Fault.
// - PeerLeft: forget the viewer (controller entry, peer closed), refresh the
//   tracks, emit ViewerLeft then ViewerCount, and reconsider the bitrate at
//   `now` as the timer does (also for an id without a viewer).
// - Offer: Notice "ignored offer (host-only)".
// - Answer (of a known viewer): Notice "viewer codec Some(\"H.264\")" (or None),
//   then the answer as remote description; the candidates that came before
//   it are added in arrival order (a failure is the warning "flush ice: {}",
//   target "zarvo_rtc::peer"). A failure is one Fault "set remote answer: "
//   followed by the error's full text.
// - Ice (of a known viewer): added at once once the answer is set (an error
//   is a Fault), else queued for the answer. The username fragment is none.
// - Media, Chat: nothing. Error: a Fault with its message.
// Answer and Ice from unknown ids change nothing and emit nothing.
boost::asio::awaitable<void> handle_server_msg(Session& session, zarvo_core::protocol::ServerMsg message,
                                               const ctx::EngineCtx& ctx, abr::Clock::time_point now);

// The connection ended (`signaling.rx` reported closed) or counts as lost (a
// send waited past its bound): drops the link; unless the session is idle, goes
// Reconnecting, emits "signaling dropped; reconnecting same room" and joins
// afresh at once (join::join_afresh: the link, all viewers, a new join).
// Never a Fault.
boost::asio::awaitable<void> connection_ended(Session& session, const ctx::EngineCtx& ctx);

}  // namespace zarvo_rtc::engine::signaling
