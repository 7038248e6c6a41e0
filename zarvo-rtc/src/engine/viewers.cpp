/*
 * Handles a viewer joining the room. It ignores the session's own id, creates a peer for a new id
 * and republishes tracks. It then creates an offer and sends it to that viewer over signaling. A
 * known id reuses its peer and gets a fresh offer.
 */
#include "zarvo_rtc/engine/viewers.hpp"

namespace zarvo_rtc::engine::viewers {

boost::asio::awaitable<std::expected<void, Error>> add_viewer(const zarvo_core::protocol::PeerInfo& info,
                                                              Session& session, const ctx::EngineCtx& ctx) {
  // The session's own id returns success with no event.
  if (session.peer_id && *session.peer_id == info.id) co_return std::expected<void, Error>{};
  emit(ctx.events, EngineEvent::ViewerJoined{info});
  if (!session.peers.contains(info.id)) {
    // Named arguments: g++ 12 destroys temporaries of a co_await expression twice.
    zarvo_core::id::PeerId id = info.id;
    auto state_tx = ctx.peer_state_tx;
    auto candidate_tx = ctx.candidate_tx;
    auto rtcp_tx = ctx.rtcp_tx;
    // The fifth-from-last argument is true whenever the session is not Idle.
    auto peer = co_await peer::Peer::create(std::move(id), session.ice, std::move(state_tx), std::move(candidate_tx),
                                            std::move(rtcp_tx), session.state != SessionState::Idle, session.codec,
                                            session.peer_options);
    // ViewerJoined has already been emitted, yet no peer is stored.
    if (!peer) co_return std::unexpected(peer.error());
    session.peers.emplace(info.id, std::move(*peer));
    session.refresh_tracks();
  }
  const auto peer = session.peers.at(info.id);
  auto sdp = co_await peer->create_offer();
  if (!sdp) co_return std::unexpected(sdp.error());
  zarvo_core::protocol::ClientMsg offer = zarvo_core::protocol::ClientMsg::Offer{info.id, std::move(*sdp)};
  auto sent = co_await session.send(std::move(offer));
  // `send` fails only on a closed channel; a send timeout still counts as success here.
  if (!sent) co_return std::unexpected(sent.error());
  // Emitted only after the offer is sent.
  emit(ctx.events, EngineEvent::ViewerCount{session.peers.size()});
  co_return std::expected<void, Error>{};
}

}  // namespace zarvo_rtc::engine::viewers
