/*
 * Holds the view's state of one streaming session and turns clicks into engine commands.
 * on_go_live reads the selects, resets the session fields and sends GoLive; on_stop sends Stop and
 * goes idle at once, without waiting for the engine. The window's timer calls pump_engine_events,
 * which feeds every queued engine event to apply and polls the updater, reporting whether anything
 * changed so the window redraws only then. stops_in_flight counts Stops the engine accepted but
 * has not yet answered with Ended; while it is above zero, events are only logged, so a stopped
 * session cannot bring the view back.
 */
#include "zarvo/ui/host.hpp"

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "zarvo_core/log.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_core/urls.hpp"
#include "zarvo_platform/core_graphics.hpp"

namespace zarvo::ui {

using zarvo_rtc::engine::EngineCommand;
using zarvo_rtc::engine::EngineEvent;
using zarvo_rtc::engine::NO_SESSION;

namespace {

std::shared_ptr<spdlog::logger> ui_log() { return zarvo_core::log::get("zarvo::ui"); }

// A value that is not valid UTF-8 counts as unset, the same as a missing variable.
std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !zarvo_core::text::is_valid_utf8(value)) return std::nullopt;
  return std::string{value};
}

}  // namespace

// Chosen at compile time; any platform that is neither Apple nor Windows is reported as "linux".
std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

MachineTexts machine_texts(const zarvo_media::probe::MediaProbe& probe) {
  MachineTexts t;
  t.os = platform_name();
  t.gpu = to_string(probe.gpu);
  // A hardware encoder gets no suffix; a software one gets " sw" appended.
  t.encoder = fmt::format("{} {}{}", to_string(probe.h264_encoder), to_string(probe.codec),
                          probe.h264_encoder.is_hardware() ? "" : " sw");
  t.capture = to_string(probe.capture);
  // Names joined by single spaces with no leading space; empty when the probe lists no codec.
  for (const auto codec : probe.available) {
    if (!t.codecs.empty()) t.codecs += ' ';
    t.codecs += to_string(codec);
  }
  return t;
}

Host::Host(CommandSender commands, EventReceiver events, MachineTexts machine_texts, std::string signaling_url_,
           std::string user_name_, UpdateLink update)
    : machine(std::move(machine_texts)),
      signaling_url(std::move(signaling_url_)),
      user(std::move(user_name_)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      update_(std::move(update)) {}

// Gathers what the Host needs, once: the user name, the signaling URL, a probe of the machine and
// the update link, whose background check starts here.
std::unique_ptr<Host> Host::create(CommandSender commands, EventReceiver events) {
  std::string name = user_name();
  std::string url = zarvo_core::urls::signal_url();
  MachineTexts machine = machine_texts(zarvo_media::probe::probe());
  UpdateLink update = start_update_check();
  return std::make_unique<Host>(std::move(commands), std::move(events), std::move(machine), std::move(url),
                                std::move(name), std::move(update));
}

// Returns false and does nothing while a session is starting or live. When screen capture access
// is missing it asks for it but goes on without waiting for the answer.
bool Host::on_go_live() {
  if (live || starting) return false;
  if (!zarvo_platform::core_graphics::preflight_screen_capture_access()) {
    (void)zarvo_platform::core_graphics::request_screen_capture_access();
  }
  // Epoch NO_SESSION lets the new session's first RoomReady or Published set it.
  copied = false;
  starting = true;
  session_active = true;
  viewers = 0;
  epoch = NO_SESSION;
  encode_text = EM_DASH;
  frames = 0;
  audio_text = ELLIPSIS;

  // The output and bitrate texts show the requested settings until Bitrate events replace the
  // bitrate text.
  const GoLiveSettings s = read_settings(selects);
  output_text = fmt::format("{}x{}@{}", s.width, s.height, s.fps);
  bitrate_text = mbps_text(s.kbps);
  // Only presence matters: any valid UTF-8 value, even an empty one, selects the test source.
  const bool test_source = env_utf8("ZARVO_TESTSRC").has_value();

  (void)commands_.send(EngineCommand::GoLive{
      .user_name = user,
      .signaling_url = signaling_url,
      .width = s.width,
      .height = s.height,
      .fps = s.fps,
      .kbps = s.kbps,
      .test_source = test_source,
      .codec = s.codec,
  });
  ui_log()->info("start {}x{}@{} {}k {}", s.width, s.height, s.fps, s.kbps, to_string(s.codec));
  return true;
}

// Counting a Stop that never reached the engine would wait for an Ended that never comes and leave
// apply ignoring events for good.
void Host::send_stop() {
  // Only a Stop the engine received is answered by an Ended.
  if (commands_.send(EngineCommand::Stop{})) ++stops_in_flight;
}

// Goes idle without waiting; events still coming from the stopped session are screened out in
// apply through stops_in_flight.
void Host::on_stop() {
  send_stop();
  reset_to_idle();
}

// None before a room is known; otherwise marks the link copied and returns it for the caller to
// place.
std::optional<std::string> Host::on_copy_link() {
  if (!room_known()) return std::nullopt;
  copied = true;
  return watch_link;
}

// Clears the session fields but leaves output_text, bitrate_text and stops_in_flight as they are.
void Host::reset_to_idle() {
  live = false;
  starting = false;
  session_active = false;
  epoch = NO_SESSION;
  room.reset();
  watch_link = EM_DASH;
  copied = false;
  viewers = 0;
  webrtc_text = "idle";
  encode_text = EM_DASH;
  frames = 0;
  audio_text = EM_DASH;
}

// The watch origin is derived from the signaling URL, then "/w/" and the room code are appended.
std::string Host::link_for(const zarvo_core::id::RoomCode& code) const {
  return fmt::format("{}/w/{}", zarvo_core::urls::watch_origin(signaling_url), code.as_str());
}

void Host::apply(EngineEvent event) {
  auto log = ui_log();
  // Example: with one Stop in flight, the engine sends EncodeStats and then Ended; the stats are
  // dropped, Ended brings the count to 0, and the next event is applied normally.
  if (stops_in_flight > 0) {
    // Still from a session the view has stopped: only the log hears of it.
    if (const auto* notice = std::get_if<EngineEvent::Notice>(&event)) {
      log->info("{}", notice->text);
    } else if (const auto* fault = std::get_if<EngineEvent::Fault>(&event)) {
      log->error("{}", fault->text);
    } else if (std::holds_alternative<EngineEvent::Ended>(event)) {
      --stops_in_flight;
    }
    return;
  }
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, EngineEvent::RoomReady>) {
          // Ignored once the view has left the session; otherwise its epoch is taken as given,
          // even over an earlier one.
          if (!session_active) return;
          epoch = e.epoch;
          watch_link = link_for(e.room);
          room = e.room;
        } else if constexpr (std::is_same_v<E, EngineEvent::Published>) {
          // Accepted while no epoch is known or when the epoch matches; any other epoch belongs to
          // a different session.
          if (!session_active || (epoch != NO_SESSION && epoch != e.epoch)) return;
          epoch = e.epoch;
          watch_link = link_for(e.room);
          room = e.room;
          starting = false;
        } else if constexpr (std::is_same_v<E, EngineEvent::ViewerCount>) {
          viewers = e.count;
        } else if constexpr (std::is_same_v<E, EngineEvent::AudioState>) {
          audio_text = e.on ? "on" : "off";
        } else if constexpr (std::is_same_v<E, EngineEvent::PeerState>) {
          webrtc_text = std::move(e.state);
        } else if constexpr (std::is_same_v<E, EngineEvent::EncodeStats>) {
          // Frames mark the stream live only while a session is in the view; stats arriving while
          // idle still update the numbers.
          if (session_active || live || room_known()) {
            live = true;
            starting = false;
          }
          encode_text = fmt::format("{}", e.fps);
          frames = e.frames;
        } else if constexpr (std::is_same_v<E, EngineEvent::Bitrate>) {
          bitrate_text = mbps_text(e.kbps, e.max_kbps);
        } else if constexpr (std::is_same_v<E, EngineEvent::Notice>) {
          log->info("{}", e.text);
        } else if constexpr (std::is_same_v<E, EngineEvent::Fault>) {
          log->error("{}", e.text);
          // A fault before the stream is live aborts the start: the view goes idle and a Stop
          // makes the engine tear down too. A fault while live is only logged.
          if (!live && (session_active || starting || room_known())) {
            reset_to_idle();
            send_stop();
          }
        } else if constexpr (std::is_same_v<E, EngineEvent::Ended>) {
          // With no epoch known, any Ended resets the view.
          if (epoch != NO_SESSION && epoch != e.epoch) return;
          reset_to_idle();
        }
        // ViewerJoined and ViewerLeft change nothing the window shows.
      },
      event);
}

// Drains the whole queue each tick, so a burst of events is shown in one redraw.
bool Host::pump_engine_events() {
  bool changed = false;
  while (auto event = events_.try_receive()) {
    apply(std::move(*event));
    changed = true;
  }
  // The update status is polled rather than received as an event, so it is compared with the last
  // value seen.
  const UpdateStatus status = update_.status();
  if (status != update_status) {
    update_status = status;
    changed = true;
  }
  return changed;
}

}  // namespace zarvo::ui
