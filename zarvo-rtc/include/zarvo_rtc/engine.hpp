#pragma once
// What the view and the streaming engine say to each other: commands from the
// view, events from the engine, each on an unbounded channel that never makes
// either side wait. A message for a side that no longer exists is dropped.
//
// The session counter (`Epoch`) tells the events of one session from those of
// an earlier one. It starts at 0, grows by one when the engine accepts a
// go-live (before RoomReady) and by one more in every session teardown (Stop
// and Terminate). So every accepted go-live has an epoch no earlier session
// had, and after a teardown the counter already differs from the ended
// session's. The view treats NO_SESSION (0) as the absence of a session.
#include <cstdint>
#include <string>
#include <variant>

#include "zarvo_core/channel.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_core/protocol.hpp"
#include "zarvo_media/probe.hpp"

namespace zarvo_rtc::engine {

using Epoch = std::uint64_t;
inline constexpr Epoch NO_SESSION = 0;

// The go-live settings a new session starts from, and what the view asks for
// when a select has no selected row or its text does not parse.
inline constexpr std::uint32_t DEFAULT_WIDTH = 1920;
inline constexpr std::uint32_t DEFAULT_HEIGHT = 1080;
inline constexpr std::uint32_t DEFAULT_FPS = 30;
inline constexpr std::uint32_t DEFAULT_KBPS = 10000;

namespace engine_command {
// End the current session; the engine answers ViewerCount 0, then Ended.
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
// End the current session and then the engine; no event follows.
struct Terminate {
  friend bool operator==(const Terminate&, const Terminate&) = default;
};
// Start a session with these settings. The engine accepts any value and
// clamps it (width >= 320, height >= 180, fps >= 1, kbps 2500..50000) and
// falls back to H.264 when the probe found no encoder for `codec`.
struct GoLive {
  std::string user_name;      // display name in the signaling hello
  std::string signaling_url;  // signaling base URL of the room
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  bool test_source = false;  // encode the synthetic test picture
  zarvo_media::probe::VideoCodec codec = zarvo_media::probe::VideoCodec::H264;
  friend bool operator==(const GoLive&, const GoLive&) = default;
};
using Variant = std::variant<Stop, Terminate, GoLive>;
}  // namespace engine_command

// What the view asks of the engine.
class EngineCommand : public engine_command::Variant {
 public:
  using Stop = engine_command::Stop;
  using Terminate = engine_command::Terminate;
  using GoLive = engine_command::GoLive;

  using engine_command::Variant::Variant;
  using engine_command::Variant::operator=;
};

namespace engine_event {
// A go-live was accepted: its epoch and the room drawn for it.
struct RoomReady {
  Epoch epoch = NO_SESSION;
  zarvo_core::id::RoomCode room;
  friend bool operator==(const RoomReady&, const RoomReady&) = default;
};
// The first welcome after a go-live: the session's epoch and the room it names.
struct Published {
  Epoch epoch = NO_SESSION;
  zarvo_core::id::RoomCode room;
  friend bool operator==(const Published&, const Published&) = default;
};
struct ViewerJoined {
  zarvo_core::protocol::PeerInfo peer;
  friend bool operator==(const ViewerJoined&, const ViewerJoined&) = default;
};
struct ViewerLeft {
  zarvo_core::id::PeerId peer_id;
  friend bool operator==(const ViewerLeft&, const ViewerLeft&) = default;
};
// Viewer peer connections the session holds after the change.
struct ViewerCount {
  std::uint64_t count = 0;
  friend bool operator==(const ViewerCount&, const ViewerCount&) = default;
};
// Whether the audio pipeline runs and its packets reach the viewers.
struct AudioState {
  bool on = false;
  friend bool operator==(const AudioState&, const AudioState&) = default;
};
// A viewer's peer-connection state, as its display text.
struct PeerState {
  zarvo_core::id::PeerId peer_id;
  std::string state;
  friend bool operator==(const PeerState&, const PeerState&) = default;
};
// Frames written since the writer started; frames since the previous report.
struct EncodeStats {
  std::uint64_t frames = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const EncodeStats&, const EncodeStats&) = default;
};
// The current video bitrate target and its ceiling, in kbit/s.
struct Bitrate {
  std::uint32_t kbps = 0;
  std::uint32_t max_kbps = 0;
  friend bool operator==(const Bitrate&, const Bitrate&) = default;
};
// A status line.
struct Notice {
  std::string text;
  friend bool operator==(const Notice&, const Notice&) = default;
};
// Something the session lost and cannot restore by itself.
struct Fault {
  std::string text;
  friend bool operator==(const Fault&, const Fault&) = default;
};
// The session that had this epoch when the Stop arrived has ended.
struct Ended {
  Epoch epoch = NO_SESSION;
  friend bool operator==(const Ended&, const Ended&) = default;
};
using Variant = std::variant<RoomReady, Published, ViewerJoined, ViewerLeft, ViewerCount,
                             AudioState, PeerState, EncodeStats, Bitrate, Notice, Fault, Ended>;
}  // namespace engine_event

// What the engine reports to the view. The variant index is part of the
// contract: RoomReady 0 ... Ended 11.
class EngineEvent : public engine_event::Variant {
 public:
  using RoomReady = engine_event::RoomReady;
  using Published = engine_event::Published;
  using ViewerJoined = engine_event::ViewerJoined;
  using ViewerLeft = engine_event::ViewerLeft;
  using ViewerCount = engine_event::ViewerCount;
  using AudioState = engine_event::AudioState;
  using PeerState = engine_event::PeerState;
  using EncodeStats = engine_event::EncodeStats;
  using Bitrate = engine_event::Bitrate;
  using Notice = engine_event::Notice;
  using Fault = engine_event::Fault;
  using Ended = engine_event::Ended;

  using engine_event::Variant::Variant;
  using engine_event::Variant::operator=;
};

using CommandChannel = zarvo_core::channel::UnboundedChannel<EngineCommand>;
using CommandSender = CommandChannel::Sender;
using CommandReceiver = CommandChannel::Receiver;
using EventChannel = zarvo_core::channel::UnboundedChannel<EngineEvent>;
using EventSender = EventChannel::Sender;
using EventReceiver = EventChannel::Receiver;

// Puts the event on the event channel. Never waits and never fails: once the
// view's receiver is gone the event is dropped. Any thread.
void emit(const EventSender& events, EngineEvent event);

}  // namespace zarvo_rtc::engine
