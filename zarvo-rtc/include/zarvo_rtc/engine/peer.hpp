#pragma once
// One viewer's peer connection, the offering and only sending side, with the
// viewer's video output and Opus track.
//
//   auto peer = co_await Peer::create(id, session.ice, ctx.peer_state_tx, ctx.candidate_tx,
//                                     ctx.rtcp_tx, /*with_media=*/true, codec, options);
//   auto sdp = co_await (*peer)->create_offer();   // again for every re-join
//   ...
//   (*peer)->close();                                // before the peer is dropped
//
// Lifetime: the session owns the peer; the writers hold further references to
// its tracks, the two RTCP tasks to the connection's senders, and the two
// callbacks their own copies of the viewer's id and report sender. Closing
// the connection stops its senders, which ends both RTCP tasks; every way of
// removing a peer closes it first. Callbacks never touch the session: they put
// one report on an unbounded channel and return.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarvo_core/ice.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_rtc/engine/error.hpp"
#include "zarvo_rtc/engine/ctx.hpp"
#include "zarvo_rtc/video_out.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::engine::peer {

using engine::Error;
using zarvo_core::id::PeerId;

// How new connections gather candidates.
struct Options {
  // Only these local addresses (tests: "127.0.0.1"); empty: every address.
  std::vector<std::string> local_addresses;
};

// Starts looking up the host names of the usable servers of `ice`, which
// connections made later give the stack by address; never waits.
void look_up_ice_servers(const zarvo_core::ice::IceServers& ice);

// The audio track's id; the stream id is video_out::STREAM_ID.
inline constexpr std::string_view AUDIO_TRACK_ID = "audio";

class Peer {
 public:
  // Builds the connection with the offered codecs of `codec` and the usable
  // servers of `ice`, and makes the video output and the Opus track. With
  // media, both are attached and the viewer's RTCP reader (video) and drain
  // (audio) start on the calling coroutine's executor; without, the offer
  // carries no media and no RTCP task starts. Installs the state and
  // candidate callbacks. A connection whose set-up fails after it was made
  // is closed, so that an RTCP task already started ends.
  static boost::asio::awaitable<std::expected<std::shared_ptr<Peer>, Error>> create(
      PeerId id, const zarvo_core::ice::IceServers& ice, engine::ctx::ReportSender<engine::ctx::PeerStateReport> state_tx,
      engine::ctx::ReportSender<engine::ctx::LocalCandidate> candidate_tx, engine::ctx::ReportSender<engine::ctx::RtcpReport> rtcp_tx,
      bool with_media, video_out::VideoCodec codec, const Options& options);

  // A new offer, set as the local description; its SDP text (with whatever
  // local candidates are known). Works again on a connection that already
  // made one.
  boost::asio::awaitable<std::expected<std::string, Error>> create_offer();

  // Closes the connection; its result does not matter.
  void close();

  // Remote candidates that came before the answer was applied. Only the main
  // loop's handlers touch this and `remote_set`, one at a time, so neither is
  // locked.
  std::vector<engine::ctx::CandidateRecord> pending_candidates;
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<video_out::VideoOut> video;
  std::shared_ptr<webrtc::SampleTrack> audio;
  // The viewer's answer is the connection's remote description.
  bool remote_set = false;
};

// Attaches the video output and the audio track to `pc` and starts the
// viewer's RTCP reader after the video and its drain after the audio, on
// `executor`. The first refusal of the stack is returned; the connection is
// then closed.
std::expected<void, Error> attach_media(const boost::asio::any_io_executor& executor, webrtc::PeerConnection& pc,
                                        const PeerId& id, const video_out::VideoOut& video,
                                        const std::shared_ptr<webrtc::SampleTrack>& audio,
                                        const engine::ctx::ReportSender<engine::ctx::RtcpReport>& rtcp_tx);

}  // namespace zarvo_rtc::engine::peer
