/*
 * Turns server messages into session changes and events. Welcome and PeerJoined go to the join and
 * viewer code. PeerLeft removes the viewer and reconsiders bitrate. Answers and ICE candidates are
 * routed to the peer keyed by the sender. Candidates wait in `pending_candidates` until the answer
 * is set as remote description, and are then flushed in order. Failures are reported as Fault
 * events, not returned. When the connection ends, a live session rejoins the same room, while an
 * idle one only drops the link.
 */
#include "zarvo_rtc/engine/signaling.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "zarvo_core/log.hpp"
#include "zarvo_rtc/codecs.hpp"
#include "zarvo_rtc/engine/bitrate.hpp"
#include "zarvo_rtc/engine/join.hpp"
#include "zarvo_rtc/engine/viewers.hpp"
#include "zarvo_rtc_webrtc/webrtc/async.hpp"

// g++ 12 takes the frame deallocation of Asio's awaitable for a mismatched
// delete (a false positive on coroutine frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zarvo_rtc::engine::signaling {

using zarvo_core::protocol::ServerMsg;

namespace {

// Wraps text as a Fault event on the engine's event channel.
void fault(const ctx::EngineCtx& ctx, std::string text) { emit(ctx.events, EngineEvent::Fault{std::move(text)}); }

boost::asio::awaitable<webrtc::Result<void>> add_candidate(webrtc::PeerConnection& pc, ctx::CandidateRecord candidate) {
  // The completion captures nothing that owns (g++ 12, co_await temporaries).
  webrtc::PeerConnection* connection = &pc;
  // Points into this coroutine's own parameter, which lives in the frame until the awaited call
  // completes.
  ctx::CandidateRecord* record = &candidate;
  auto added = co_await webrtc::async::call<void>(
      [connection, record](auto done) { connection->add_ice_candidate(std::move(*record), std::move(done)); },
      boost::asio::use_awaitable);
  co_return added;
}

// The answer as the peer's remote description; on success the queued
// candidates follow it in arrival order.
boost::asio::awaitable<std::expected<void, Error>> apply_answer(peer::Peer& peer, const std::string& sdp) {
  // A parse failure returns a Webrtc error before the peer is touched, so `remote_set` stays
  // false.
  auto description = webrtc::answer_from_sdp(sdp);
  if (!description) co_return std::unexpected(Error(Error::Webrtc{description.error()}));
  webrtc::PeerConnection* connection = peer.pc.get();
  webrtc::SessionDescription* answer = &*description;
  auto set = co_await webrtc::async::call<void>(
      [connection, answer](auto done) { connection->set_remote_description(std::move(*answer), std::move(done)); },
      boost::asio::use_awaitable);
  if (!set) co_return std::unexpected(Error(Error::SetRemoteAnswer{set.error()}));
  peer.remote_set = true;
  std::vector<ctx::CandidateRecord> pending;
  // The swap empties the peer's queue before any await and flushes what was queued up to now. A
  // failing candidate is only logged, and the rest are still added.
  pending.swap(peer.pending_candidates);
  for (auto& candidate : pending) {
    auto added = co_await add_candidate(*peer.pc, std::move(candidate));
    if (!added) zarvo_core::log::get("zarvo_rtc::peer")->warn("flush ice: {}", to_string(added.error()));
  }
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<void> on_answer(Session& session, const ServerMsg::Answer& answer, const ctx::EngineCtx& ctx) {
  const auto it = session.peers.find(answer.from);
  // Answers from a sender with no peer are ignored silently.
  if (it == session.peers.end()) co_return;
  const std::shared_ptr<peer::Peer> peer = it->second;
  const auto codec = codecs::parse_selected_video_codec(answer.sdp);
  // Renders the optional codec as, for example, `Some("...")` or `None`, which gives "viewer codec
  // None" when no codec is parsed.
  const std::string label = codec ? fmt::format("Some(\"{}\")", to_string(*codec)) : std::string("None");
  emit(ctx.events, EngineEvent::Notice{fmt::format("viewer codec {}", label)});
  auto applied = co_await apply_answer(*peer, answer.sdp);
  if (!applied) fault(ctx, "set remote answer: " + full_text(applied.error()));
}

boost::asio::awaitable<void> on_ice(Session& session, const ServerMsg::Ice& ice, const ctx::EngineCtx& ctx) {
  const auto it = session.peers.find(ice.from);
  if (it == session.peers.end()) co_return;
  const std::shared_ptr<peer::Peer> peer = it->second;
  ctx::CandidateRecord record{ice.candidate, ice.sdp_mid, ice.sdp_mline_index, std::nullopt};
  // Once the answer is set, a candidate is added at once. Its failure is a Fault, not a log line
  // as in the flush.
  if (peer->remote_set) {
    auto added = co_await add_candidate(*peer->pc, std::move(record));
    if (!added) fault(ctx, to_string(Error(Error::Webrtc{added.error()})));
    co_return;
  }
  // Before the answer, candidates wait in arrival order for `apply_answer`.
  peer->pending_candidates.push_back(std::move(record));
}

void on_peer_left(Session& session, const zarvo_core::id::PeerId& id, const ctx::EngineCtx& ctx,
                  abr::Clock::time_point now) {
  session.abr.viewers.erase(id);
  // `extract` yields an empty node for an unknown id, so `close` is skipped. The events below are
  // still emitted, and the count reflects the map after removal.
  if (auto node = session.peers.extract(id)) node.mapped()->close();
  session.refresh_tracks();
  emit(ctx.events, EngineEvent::ViewerLeft{id});
  emit(ctx.events, EngineEvent::ViewerCount{session.peers.size()});
  // Runs after the viewer is removed from both `abr.viewers` and `peers`, so the new bitrate sees
  // the reduced set.
  bitrate::reconsider_bitrate(session, ctx, now);
}

}  // namespace

boost::asio::awaitable<void> handle_server_msg(Session& session, ServerMsg message, const ctx::EngineCtx& ctx,
                                               abr::Clock::time_point now) {
  // Errors from the welcome and viewer handlers become Fault events, and the handler itself never
  // fails.
  if (auto* welcome = std::get_if<ServerMsg::Welcome>(&message)) {
    auto welcomed = co_await join::handle_welcome(session, *welcome, ctx);
    if (!welcomed) fault(ctx, to_string(welcomed.error()));
  } else if (auto* joined = std::get_if<ServerMsg::PeerJoined>(&message)) {
    auto added = co_await viewers::add_viewer(joined->peer, session, ctx);
    if (!added) fault(ctx, to_string(added.error()));
  } else if (auto* left = std::get_if<ServerMsg::PeerLeft>(&message)) {
    on_peer_left(session, left->peer_id, ctx, now);
  } else if (std::holds_alternative<ServerMsg::Offer>(message)) {
    emit(ctx.events, EngineEvent::Notice{"ignored offer (host-only)"});
  } else if (auto* answer = std::get_if<ServerMsg::Answer>(&message)) {
    co_await on_answer(session, *answer, ctx);
  } else if (auto* ice = std::get_if<ServerMsg::Ice>(&message)) {
    co_await on_ice(session, *ice, ctx);
  } else if (auto* error = std::get_if<ServerMsg::Error>(&message)) {
    fault(ctx, error->message);
  }
  // Media and Chat: nothing.
}

boost::asio::awaitable<void> connection_ended(Session& session, const ctx::EngineCtx& ctx) {
  // An idle session has nothing to resume; only the link is dropped.
  if (session.state == SessionState::Idle) {
    session.signaling.drop();
    co_return;
  }
  // Marked Reconnecting and not joining before the rejoin starts.
  session.state = SessionState::Reconnecting;
  session.joining = false;
  emit(ctx.events, EngineEvent::Notice{"signaling dropped; reconnecting same room"});
  co_await join::join_afresh(session, ctx);  // drops the link first
}

}  // namespace zarvo_rtc::engine::signaling
