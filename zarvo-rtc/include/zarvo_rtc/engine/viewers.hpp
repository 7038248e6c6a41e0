#pragma once
// Viewers joining the session: each gets a peer connection of its own, and
// the host always offers.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "zarvo_core/protocol.hpp"
#include "zarvo_rtc/engine/error.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_rtc/engine/ctx.hpp"

namespace zarvo_rtc::engine::viewers {

// Takes a viewer into the session and sends it an offer. Our own id is
// ignored. Emits ViewerJoined; builds a peer (with media unless the session
// is idle) unless the viewer already has one, which then offers again; sends
// the offer (dropped without a signaling connection); emits ViewerCount. A
// failure leaves an already stored peer in place, without an offer.
boost::asio::awaitable<std::expected<void, Error>> add_viewer(const zarvo_core::protocol::PeerInfo& info,
                                                              Session& session, const ctx::EngineCtx& ctx);

}  // namespace zarvo_rtc::engine::viewers
