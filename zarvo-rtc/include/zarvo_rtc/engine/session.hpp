#pragma once
// The engine's record of the one stream the host runs, and its teardown.
//
//   Session session(executor, zarvo_media::probe::probe());   // once, before the main loop
//   session.state = SessionState::Starting; ...                // the main loop fills it on go-live
//   co_await end_session(session);                             // Stop and Terminate
//
// Only the main loop touches a Session, so nothing in it is locked; the tasks
// the engine spawns get copies of what they need and report over channels.
// The one exception is the pair of track lists: the writers subscribe to
// them and read them for every frame, and refresh_tracks replaces them after
// every change of `peers`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarvo_core/channel.hpp"
#include "zarvo_core/ice.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_core/protocol.hpp"
#include "zarvo_media/audio/pipeline.hpp"
#include "zarvo_media/encode/pipeline.hpp"
#include "zarvo_media/probe.hpp"
#include "zarvo_rtc/abr.hpp"
#include "zarvo_rtc/engine.hpp"
#include "zarvo_rtc/engine/error.hpp"
#include "zarvo_rtc/engine/tracks.hpp"
#include "zarvo_rtc/engine/peer.hpp"
#include "zarvo_rtc/video_out.hpp"
#include "zarvo_signal/client.hpp"

namespace zarvo_rtc::engine {

// The session's phase, in this order.
enum class SessionState : std::uint8_t {
  Idle,          // no stream; only now is a go-live accepted
  Starting,      // a go-live was accepted, no welcome yet
  Live,          // a welcome was accepted
  Reconnecting,  // the join failed or the signaling connection ended; joining the same room again
};
std::string_view to_string(SessionState state);  // "Idle", "Starting", "Live", "Reconnecting"

// The two halves of a signaling connection.
using SignalSender = zarvo_core::channel::BoundedSender<zarvo_core::protocol::ClientMsg>;
using SignalReceiver = zarvo_core::channel::BoundedReceiver<zarvo_core::protocol::ServerMsg>;

// The session's signaling connection, both halves, owned here alone: the
// main loop reads `rx`, every message out goes through Session::send, and
// whoever ends the connection calls drop().
struct SignalingLink {
  std::optional<SignalSender> tx;
  std::optional<SignalReceiver> rx;
  // A send waited signal_send_timeout and the connection was dropped: the
  // service stopped reading. The main loop, after the handler, takes it as the end
  // of the connection (notice, drop all viewers, rejoin at once).
  bool lost = false;

  // Installs an accepted join's connection in place of any earlier one.
  void install(zarvo_signal::SignalConnection connection);
  // Drops both halves (nothing happens without a connection) and forgets a loss.
  void drop();
};

// The wait before the first rejoin, and after every accepted welcome.
inline constexpr std::chrono::seconds INITIAL_RECONNECT_BACKOFF{2};
// Each failed join doubles the wait up to this: 4, 8, 16, 30, 30 s ...
inline constexpr std::chrono::seconds MAX_RECONNECT_BACKOFF{30};
// A go-live's values are raised to at least these: a size or rate of 0 from
// a bad selection would be an encode ffmpeg refuses (no pixels, or no frame
// duration); 320 by 180 is the smallest 16:9 picture the capture is asked
// for, and 1 frame per second the slowest rate with a finite frame duration.
inline constexpr std::uint32_t MIN_WIDTH = 320;
inline constexpr std::uint32_t MIN_HEIGHT = 180;
inline constexpr std::uint32_t MIN_FPS = 1;

// Which video writer may write: only the newest one spawned. A writer whose
// pipeline was replaced still has the old encoder's frames queued; they must
// not reach the viewers once the new encoder's first key frame may have.
class WriterGate {
 public:
  // Admits a new writer and shuts out every earlier one; its ticket.
  std::uint64_t admit();
  // Runs `write` while no newer writer can be admitted, if `ticket` is still
  // the newest; false (and nothing run) once it is not.
  template <class F>
  bool write_if_current(std::uint64_t ticket, F&& write) {
    std::lock_guard lock(mutex_);
    if (ticket != current_) return false;
    write();
    return true;
  }

 private:
  std::mutex mutex_;
  std::uint64_t current_ = 0;
};

struct Session {
  // A session in its idle values, spawning its tasks on `executor` (the
  // engine's runtime). The main loop passes the result of probe().
  Session(boost::asio::any_io_executor executor, zarvo_media::probe::MediaProbe probe);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  boost::asio::any_io_executor executor;

  SessionState state = SessionState::Idle;
  Epoch epoch = NO_SESSION;
  // Video pipeline generation; a pipeline report of another one is stale.
  std::uint64_t generation = 0;
  zarvo_media::probe::MediaProbe probe;
  zarvo_core::ice::IceServers ice = zarvo_core::ice::IceServers::stun_only();
  std::string user_name;
  std::string signaling_url;
  std::optional<zarvo_core::id::RoomCode> room;
  // Our own id, from the accepted welcome.
  std::optional<zarvo_core::id::PeerId> peer_id;
  std::uint32_t width = DEFAULT_WIDTH;
  std::uint32_t height = DEFAULT_HEIGHT;
  std::uint32_t fps = DEFAULT_FPS;
  // The current video bitrate target.
  std::uint32_t kbps = DEFAULT_KBPS;
  // The kbps the latest pipeline start used.
  std::uint32_t pipeline_kbps = DEFAULT_KBPS;
  // A bitrate change that waits for the pipeline start under way.
  std::optional<std::uint32_t> pending_kbps;
  zarvo_media::probe::VideoCodec codec = zarvo_media::probe::VideoCodec::H264;
  bool test_source = false;
  // A video pipeline start is under way.
  bool starting = false;
  // A join task is under way.
  bool joining = false;
  std::chrono::milliseconds reconnect_backoff = INITIAL_RECONNECT_BACKOFF;
  abr::Abr abr{DEFAULT_KBPS};
  std::unordered_map<zarvo_core::id::PeerId, std::shared_ptr<peer::Peer>> peers;
  tracks::WatchedList<video_out::VideoOut> video_tracks;
  tracks::WatchedList<webrtc::SampleTrack> audio_tracks;
  SignalingLink signaling;
  std::optional<zarvo_media::encode::FfmpegPipeline> video;
  std::optional<zarvo_media::audio::AudioPipeline> audio;
  // Shared with every video writer of this session.
  std::shared_ptr<WriterGate> video_gate = std::make_shared<WriterGate>();
  // How new viewer connections gather candidates.
  peer::Options peer_options;
  // The signaling client's limits for every join (EngineOptions.signaling).
  zarvo_signal::Options signaling_options;
  // The longest one send may wait for room in the signaling queue
  // (EngineOptions.signal_send_timeout).
  std::chrono::milliseconds signal_send_timeout{1000};

  // Publishes the video outputs and the audio tracks of `peers`, both in the
  // map's order. Called after every change of `peers`.
  void refresh_tracks();

  // Queues one message for the signaling service, waiting while its queue is
  // full, but at most signal_send_timeout: past it the service counts as
  // gone, the connection is dropped (signaling.drop()), `signaling.lost` is
  // set and the message is lost with the connection (this succeeds, as
  // without a connection). Without a connection the message is dropped and this
  // succeeds; SignalingClosed once the connection's writer has ended.
  //
  // What a closed writer means is decided here: only a viewer's offer
  // reports it (add_viewer's error); every other message (candidates, our
  // media, ...) goes with post(), which drops the message as lost with the
  // connection, whose end reaches the main loop on `signaling.rx`.
  boost::asio::awaitable<std::expected<void, Error>> send(zarvo_core::protocol::ClientMsg message);
  // send() for a message whose loss with the connection is no error.
  boost::asio::awaitable<void> post(zarvo_core::protocol::ClientMsg message);
};

// Takes the running video pipeline out of the session and stops it, its
// children reaped; its result is ignored.
boost::asio::awaitable<void> stop_video(Session& session);

// Tears the session down and leaves it idle, ready for the next go-live:
// stops both pipelines (their children reaped), says bye (only if the queue
// has room: the teardown never waits for a service that stopped reading), closes and drops
// every viewer, drops the signaling connection, forgets the
// room and our id, and resets the bitrate controller to its ceiling. Raises
// the epoch and the generation before its first wait, so reports of the ended
// session are stale. Emits nothing; cannot fail.
boost::asio::awaitable<void> end_session(Session& session);

}  // namespace zarvo_rtc::engine
