/*
 * Adds a viewer and sends it an SDP offer through the session. A join carrying the session's own
 * peer id does nothing. A new id gets a Peer built from the session's ICE settings, codec and
 * options and the context's report senders, and the session's tracks are then refreshed. An id
 * that already has a peer only gets a fresh offer. The viewer count is emitted only after the
 * offer has been sent.
 */
#include "zarvo_rtc/engine/viewers.hpp"

namespace zarvo_rtc::engine::viewers {

boost::asio::awaitable<std::expected<void, Error>> add_viewer(const zarvo_core::protocol::PeerInfo& info,
                                                              Session& session, const EngineCtx& ctx) {
  if (session.peer_id && *session.peer_id == info.id) co_return std::expected<void, Error>{};
  // ViewerJoined goes out before any step that can fail, so it is emitted even when peer creation,
  // the offer or the send fails later.
  emit(ctx.events, EngineEvent::ViewerJoined{info});
  if (!session.peers.contains(info.id)) {
    auto peer = co_await peer::Peer::create(info.id, session.ice, ctx.peer_state_tx, ctx.candidate_tx, ctx.rtcp_tx,
                                            session.state != SessionState::Idle, session.codec,
                                            session.peer_options);
    if (!peer) co_return std::unexpected(peer.error());
    session.peers.emplace(info.id, std::move(*peer));
    session.refresh_tracks();
  }
  const auto peer = session.peers.at(info.id);
  auto sdp = co_await peer->create_offer();
  if (!sdp) co_return std::unexpected(sdp.error());
  auto sent = co_await session.send(zarvo_core::protocol::ClientMsg::Offer{info.id, std::move(*sdp)});
  if (!sent) co_return std::unexpected(sent.error());
  emit(ctx.events, EngineEvent::ViewerCount{session.peers.size()});
  co_return std::expected<void, Error>{};
}

}  // namespace zarvo_rtc::engine::viewers
