/*
 * Keeps one session's shared state and tears it down. Session holds the peers, the signaling link,
 * the running video and audio, and the bitrate controller. `send` is bounded by
 * `signal_send_timeout`. When it times out, it drops the link, sets `lost`, and still reports
 * success. `end_session` bumps `epoch` and `generation` and stops media. It then sends a single
 * non-blocking Bye, closes every peer, republishes empty track lists, and resets the link,
 * identity and bitrate state.
 */
#include "zarvo_rtc/engine/session.hpp"

#include <algorithm>

#include "zarvo_core/log.hpp"

namespace zarvo_rtc::engine {

std::string_view to_string(SessionState state) {
  switch (state) {
    case SessionState::Idle: return "Idle";
    case SessionState::Starting: return "Starting";
    case SessionState::Live: return "Live";
    case SessionState::Reconnecting: return "Reconnecting";
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to
  // SessionState.
  return "Idle";
}

std::uint64_t WriterGate::admit() {
  std::lock_guard lock(mutex_);
  // Pre-increment under the mutex, so each call returns one more than the previous one and
  // concurrent callers never get the same number.
  return ++current_;
}

void SignalingLink::install(zarvo_signal::SignalConnection connection) {
  tx = std::move(connection.tx);
  rx = std::move(connection.rx);
  lost = false;
}

void SignalingLink::drop() {
  tx.reset();
  rx.reset();
  lost = false;
}

Session::Session(boost::asio::any_io_executor executor, zarvo_media::probe::MediaProbe probe)
    : executor(std::move(executor)), probe(std::move(probe)) {}

// Rebuilds both lists from scratch in the map's order and publishes them whole, so every change to
// `peers` must be followed by a call here.
void Session::refresh_tracks() {
  tracks::WatchedList<video_out::VideoOut>::List videos;
  tracks::WatchedList<webrtc::SampleTrack>::List audios;
  videos.reserve(peers.size());
  audios.reserve(peers.size());
  for (const auto& [id, peer] : peers) {
    videos.push_back(peer->video);
    audios.push_back(peer->audio);
  }
  video_tracks.publish(std::move(videos));
  audio_tracks.publish(std::move(audios));
}

boost::asio::awaitable<std::expected<void, Error>> Session::send(zarvo_core::protocol::ClientMsg message) {
  // With no link, the message is skipped and success is returned.
  if (!signaling.tx) co_return std::expected<void, Error>{};
  const auto deadline = std::chrono::steady_clock::now() + signal_send_timeout;
  auto sent = co_await signaling.tx->send_until(std::move(message), deadline);
  if (sent) co_return std::expected<void, Error>{};
  // Only a closed channel becomes an error; any other failure means the deadline passed.
  if (sent.error().error == zarvo_core::channel::SendError::Closed) {
    co_return std::unexpected(Error(Error::SignalingClosed{}));
  }
  zarvo_core::log::get("zarvo_rtc::engine::signaling")
      ->warn("signaling send waited {} ms for room; dropping the connection", signal_send_timeout.count());
  signaling.drop();
  // Set after `drop()`, because `drop()` clears `lost`.
  signaling.lost = true;
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<void> Session::post(zarvo_core::protocol::ClientMsg message) {
  auto sent = co_await send(std::move(message));
  (void)sent;  // SignalingClosed: the message is lost with the connection
}

boost::asio::awaitable<void> stop_video(Session& session) {
  // Clears `session.video` before the await, so a second call finds nothing to stop. The
  // pipeline's stop result is discarded.
  auto running = std::exchange(session.video, std::nullopt);
  if (!running) co_return;
  (void)co_await zarvo_media::encode::FfmpegPipeline::stop(std::move(*running));
}

boost::asio::awaitable<void> end_session(Session& session) {
  session.epoch += 1;
  session.generation += 1;
  session.joining = false;
  session.starting = false;
  session.pending_kbps.reset();
  session.state = SessionState::Idle;

  co_await stop_video(session);
  if (auto audio = std::exchange(session.audio, std::nullopt)) audio->stop();

  // Once, without waiting: a full queue (a service that stopped reading)
  // must not hold Stop or Terminate.
  if (session.signaling.tx) (void)session.signaling.tx->try_send(zarvo_core::protocol::ClientMsg::Bye{});

  for (auto& [id, peer] : session.peers) peer->close();
  session.peers.clear();
  // Called after `clear()`, so empty video and audio lists are published.
  session.refresh_tracks();

  session.signaling.drop();
  session.peer_id.reset();
  session.room.reset();

  // The new controller keeps only `max_kbps`, and `kbps` restarts at its fresh target.
  session.abr = abr::Abr(session.abr.max_kbps);
  session.kbps = session.abr.target_kbps;
  session.reconnect_backoff = INITIAL_RECONNECT_BACKOFF;
}

}  // namespace zarvo_rtc::engine
