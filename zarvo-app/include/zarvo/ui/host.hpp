#pragma once
// The window's view state and everything that changes it: the click handlers
// and the engine event pump. Free of widgets; the window (window.hpp) draws it
// and calls in here.
//
//   auto [cmd_tx, cmd_rx] = CommandChannel::create();
//   auto [ev_tx, ev_rx] = EventChannel::create();
//   auto host = Host::create(cmd_tx, std::move(ev_rx));  // runs the media probe
//   host->on_go_live();               // sends GoLive, view is starting
//   if (host->pump_engine_events()) { /* redraw */ }  // every PUMP_INTERVAL
//
// Lifetime: one Host per window, used on the UI thread only. It owns the
// view's ends of the two engine channels; when it goes, the engine's later
// events are dropped by the channel.
//
// Keeping in step with the engine: every Stop the view sends is answered by
// the engine with exactly one Ended, and the engine reports in the order it
// handles commands. Until the Ended of the view's last Stop has arrived,
// whatever comes is from a session the view has already left (its RoomReady,
// Published, stats, faults): those events change nothing but the log. So a
// cancel and a new start inside one tick cannot bind the new start to the old
// session's room or let the old session's Ended end the new one.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarvo/ui/settings.hpp"
#include "zarvo/ui/update_link.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_core/user.hpp"
#include "zarvo_media/probe.hpp"
#include "zarvo_rtc/engine.hpp"

namespace zarvo::ui {

inline constexpr std::string_view EM_DASH = "\u2014";
inline constexpr std::string_view ELLIPSIS = "\u2026";
inline constexpr std::string_view NO_ROOM_CODE = "------";
inline constexpr std::chrono::milliseconds PUMP_INTERVAL{32};

// The machine panel's texts, fixed when the view is made.
struct MachineTexts {
  std::string os;
  std::string gpu;
  std::string encoder;
  std::string capture;
  std::string codecs;
  friend bool operator==(const MachineTexts&, const MachineTexts&) = default;
};

// The name of the platform this build runs on ("linux", "macos").
std::string_view platform_name();

// The panel texts from a probe: encoder is "{h264 family} {default codec}"
// plus " sw" for a software family; codecs are the available ones joined by spaces.
MachineTexts machine_texts(const zarvo_media::probe::MediaProbe& probe);

// The display name a go-live sends (zarvo_core/user.hpp: USER, else USERNAME, else "host").
using zarvo_core::user::user_name;

class Host {
 public:
  using CommandSender = zarvo_rtc::engine::CommandSender;
  using EventReceiver = zarvo_rtc::engine::EventReceiver;

  Host(CommandSender commands, EventReceiver events, MachineTexts machine, std::string signaling_url,
       std::string user_name, UpdateLink update);

  // The application's construction: user name, signaling URL, the media probe
  // (blocks while ffmpeg lists), then the update check.
  static std::unique_ptr<Host> create(CommandSender commands, EventReceiver events);

  // "start live". Does nothing (and returns false) while starting or live;
  // otherwise sends GoLive with the selections and returns true.
  bool on_go_live();
  // "stop" / "cancel": sends Stop whatever the state and returns to idle at once.
  void on_stop();
  // "copy link": the text to put on the clipboard, none before a room is known.
  std::optional<std::string> on_copy_link();
  // One tick of the pump: drains the event channel, reads the update status.
  // True when anything was taken or changed (the window redraws once).
  bool pump_engine_events();
  // The badge's click, handed to the updater.
  void on_update_click() { update_.on_click(); }

  void reset_to_idle();

  bool room_known() const { return room.has_value(); }

  // What the window shows. Written only by the handlers above.
  std::string watch_link{EM_DASH};
  std::string webrtc_text{"idle"};
  std::string output_text{EM_DASH};
  std::string bitrate_text{EM_DASH};
  std::string encode_text{EM_DASH};
  std::string audio_text{EM_DASH};
  MachineTexts machine;
  std::string signaling_url;
  std::string user;
  Selections selects;
  std::uint64_t viewers = 0;
  zarvo_rtc::engine::Epoch epoch = zarvo_rtc::engine::NO_SESSION;
  std::uint64_t frames = 0;
  std::optional<zarvo_core::id::RoomCode> room;
  bool live = false;
  bool starting = false;
  bool session_active = false;
  bool copied = false;
  UpdateStatus update_status = UpdateStatus::Idle;
  // Stops sent whose Ended has not come back yet.
  std::uint64_t stops_in_flight = 0;

 private:
  void apply(zarvo_rtc::engine::EngineEvent event);
  void send_stop();
  std::string link_for(const zarvo_core::id::RoomCode& code) const;

  CommandSender commands_;
  EventReceiver events_;
  UpdateLink update_;
};

}  // namespace zarvo::ui
