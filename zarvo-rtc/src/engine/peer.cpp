/*
 * Creates and drives one viewer's WebRTC peer connection. Peer::create registers the codecs
 * offered for the session's video codec and builds a configuration from the ICE servers and local
 * addresses. It then creates video and audio tracks, attaches them when asked, and wires the
 * connection-state and ICE-candidate callbacks to report channels the engine loop reads.
 * create_offer makes an offer, sets it as the local description and returns the SDP read back from
 * the connection. Stack errors are wrapped as Error::Webrtc.
 */
#include "zarvo_rtc/engine/peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarvo_rtc/codecs.hpp"
#include "zarvo_rtc/engine/rtcp_feedback.hpp"
#include "zarvo_rtc/ice.hpp"
#include "zarvo_rtc_webrtc/webrtc/async.hpp"

namespace zarvo_rtc::engine::peer {
namespace {

Error stack_error(zarvo_rtc::Error e) { return Error(Error::Webrtc{std::move(e)}); }

// Flattens the servers into one URI per URL, each carrying its server's username and credential; a
// URL for which ice_server_uri returns nothing is skipped.
std::vector<std::string> ice_server_uris(const zarvo_core::ice::IceServers& ice) {
  std::vector<std::string> uris;
  for (const auto& server : ice::rtc_ice_servers(ice)) {
    for (const auto& url : server.urls) {
      if (auto uri = webrtc::ice_server_uri(url, server.username, server.credential)) uris.push_back(std::move(*uri));
    }
  }
  return uris;
}

webrtc::Configuration configuration(const zarvo_core::ice::IceServers& ice, webrtc::MediaEngine engine,
                                    const Options& options) {
  webrtc::Configuration config;
  config.media_engine = std::move(engine);
  config.ice_server_uris = ice_server_uris(ice);
  config.local_addresses = options.local_addresses;
  return config;
}

}  // namespace

// Resolves the same URI list that configuration later hands to each connection.
void look_up_ice_servers(const zarvo_core::ice::IceServers& ice) { webrtc::look_up_ice_servers(ice_server_uris(ice)); }

std::expected<void, Error> attach_media(const boost::asio::any_io_executor& executor, webrtc::PeerConnection& pc,
                                        const PeerId& id, const video_out::VideoOut& video,
                                        const std::shared_ptr<webrtc::SampleTrack>& audio,
                                        const engine::ctx::ReportSender<engine::ctx::RtcpReport>& rtcp_tx) {
  // Video is added first; if that fails, the connection is closed before the error is returned.
  auto video_sender = pc.add_track(video.track());
  if (!video_sender) {
    pc.close();
    return std::unexpected(stack_error(video_sender.error()));
  }
  // The video sender goes to a detached reader that turns its RTCP into loss and bitrate reports
  // for this peer.
  boost::asio::co_spawn(executor,
                        engine::rtcp_feedback::rtcp_reader_task(id, std::move(*video_sender), video.track(), rtcp_tx),
                        boost::asio::detached);
  auto audio_sender = pc.add_track(audio);
  if (!audio_sender) {
    // The reader above holds the video sender: only closing ends it.
    pc.close();
    return std::unexpected(stack_error(audio_sender.error()));
  }
  // The audio sender's RTCP is read and thrown away.
  boost::asio::co_spawn(executor, engine::rtcp_feedback::rtcp_drain_task(std::move(*audio_sender)),
                        boost::asio::detached);
  return {};
}

boost::asio::awaitable<std::expected<std::shared_ptr<Peer>, Error>> Peer::create(
    PeerId id, const zarvo_core::ice::IceServers& ice, engine::ctx::ReportSender<engine::ctx::PeerStateReport> state_tx,
    engine::ctx::ReportSender<engine::ctx::LocalCandidate> candidate_tx, engine::ctx::ReportSender<engine::ctx::RtcpReport> rtcp_tx,
    bool with_media, video_out::VideoCodec codec, const Options& options) {
  webrtc::MediaEngine engine;
  // Each connection gets a fresh media engine with the codecs for the session's codec.
  if (auto registered = codecs::register_offered_codecs(engine, codec); !registered) {
    co_return std::unexpected(stack_error(registered.error()));
  }
  auto config = configuration(ice, std::move(engine), options);
  // The connection is named after the peer id.
  config.name = id.as_str();
  auto pc = webrtc::PeerConnection::create(std::move(config));
  if (!pc) co_return std::unexpected(stack_error(pc.error()));

  auto peer = std::make_shared<Peer>();
  peer->pc = std::move(*pc);
  peer->video = video_out::VideoOut::create(codecs::video_capability(codec), codec);
  // Both tracks are created whether or not media is attached.
  peer->audio = webrtc::SampleTrack::create(codecs::opus_capability(), std::string(AUDIO_TRACK_ID),
                                            std::string(video_out::STREAM_ID));
  if (with_media) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // attach_media has already closed the connection on failure; the Peer built so far is dropped.
    if (auto attached = attach_media(executor, *peer->pc, id, *peer->video, peer->audio, rtcp_tx); !attached) {
      co_return std::unexpected(attached.error());
    }
  }
  // The callbacks copy the peer id and own their senders, so every report carries its peer and the
  // callbacks outlive this coroutine; failed sends are ignored.
  peer->pc->on_connection_state_change([id, state_tx = std::move(state_tx)](webrtc::PeerConnectionState state) {
    (void)state_tx.send(engine::ctx::PeerStateReport{id, std::string(webrtc::to_string(state))});
  });
  peer->pc->on_ice_candidate(
      [id, candidate_tx = std::move(candidate_tx)](std::optional<webrtc::IceCandidateInit> candidate) {
        if (!candidate) return;  // gathering is complete
        (void)candidate_tx.send(engine::ctx::LocalCandidate{id, std::move(*candidate)});
      });
  co_return peer;
}

boost::asio::awaitable<std::expected<std::string, Error>> Peer::create_offer() {
  // The completions capture nothing that owns: g++ 12 destroys owning
  // captures of a temporary inside a co_await expression twice.
  webrtc::PeerConnection* connection = pc.get();
  auto offer = co_await webrtc::async::call<webrtc::SessionDescription>(
      [connection](auto done) { connection->create_offer(std::move(done)); }, boost::asio::use_awaitable);
  if (!offer) co_return std::unexpected(stack_error(offer.error()));
  // Points into offer, which stays alive across the awaited call that moves the description out.
  webrtc::SessionDescription* description = &*offer;
  auto set = co_await webrtc::async::call<void>(
      [connection, description](auto done) {
        connection->set_local_description(std::move(*description), std::move(done));
      },
      boost::asio::use_awaitable);
  if (!set) co_return std::unexpected(stack_error(set.error()));
  // The SDP is read back from the connection, since the offer was moved away; a missing local
  // description is its own error.
  auto local = pc->local_description();
  if (!local) co_return std::unexpected(Error(Error::MissingLocalDescription{}));
  co_return std::move(local->sdp);
}

void Peer::close() { pc->close(); }

}  // namespace zarvo_rtc::engine::peer
