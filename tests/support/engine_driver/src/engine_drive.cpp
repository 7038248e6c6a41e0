/*
 * Parses the driver's flags, turns them into a GoLive command and prints engine events as JSON
 * lines. parse_flags reads the arguments left to right: each value flag takes the next argument as
 * its value, and the first problem ends the parse with a one-line error. event_json visits the
 * event variant and calls one describe overload per alternative to get the name and fields. It
 * puts "event" first and the fields after it in an ordered object, then prints that object
 * compactly. go_live copies each flag into the command, next to the user name and the URL.
 */
#include "zarvo_test/engine_drive.hpp"

#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zarvo_test::engine_drive {
namespace {

namespace ev = zarvo_rtc::engine::engine_event;
using nlohmann::ordered_json;

// The whole text must be decimal digits whose value fits in 32 bits. from_chars rejects a leading
// '-', '+' or space, and the end check rejects trailing text. For example, "60" gives 60, while
// "30fps" stops at 'f' and gives nullopt. "4294967296" sets result_out_of_range and also gives
// nullopt. The empty check comes first so that "" is refused whatever from_chars reports.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Every role other than Host prints as "guest". The keys appear in the order written here, because
// ordered_json keeps insertion order.
ordered_json peer_json(const zarvo_core::protocol::PeerInfo& peer) {
  return ordered_json{{"id", peer.id.as_str()},
                      {"name", peer.name},
                      {"role", peer.role == zarvo_core::id::Role::Host ? "host" : "guest"},
                      {"media", {{"screen", peer.media.screen}, {"camera", peer.media.camera}, {"mic", peer.media.mic}}}};
}

// The event's name and fields.
std::pair<std::string_view, ordered_json> describe(const ev::RoomReady& e) {
  // The fields print in the order they are listed, so "epoch" comes before "room" in the line.
  return {"RoomReady", {{"epoch", e.epoch}, {"room", std::string{e.room.as_str()}}}};
}
std::pair<std::string_view, ordered_json> describe(const ev::Published& e) {
  return {"Published", {{"epoch", e.epoch}, {"room", std::string{e.room.as_str()}}}};
}
std::pair<std::string_view, ordered_json> describe(const ev::ViewerJoined& e) {
  return {"ViewerJoined", {{"peer", peer_json(e.peer)}}};
}
std::pair<std::string_view, ordered_json> describe(const ev::ViewerLeft& e) {
  return {"ViewerLeft", {{"peer_id", e.peer_id.as_str()}}};
}
std::pair<std::string_view, ordered_json> describe(const ev::ViewerCount& e) {
  return {"ViewerCount", {{"count", e.count}}};
}
std::pair<std::string_view, ordered_json> describe(const ev::AudioState& e) { return {"AudioState", {{"on", e.on}}}; }
std::pair<std::string_view, ordered_json> describe(const ev::PeerState& e) {
  return {"PeerState", {{"peer_id", e.peer_id.as_str()}, {"state", e.state}}};
}
std::pair<std::string_view, ordered_json> describe(const ev::EncodeStats& e) {
  return {"EncodeStats", {{"frames", e.frames}, {"fps", e.fps}}};
}
std::pair<std::string_view, ordered_json> describe(const ev::Bitrate& e) {
  return {"Bitrate", {{"kbps", e.kbps}, {"max_kbps", e.max_kbps}}};
}
std::pair<std::string_view, ordered_json> describe(const ev::Notice& e) { return {"Notice", {{"text", e.text}}}; }
std::pair<std::string_view, ordered_json> describe(const ev::Fault& e) { return {"Fault", {{"text", e.text}}}; }
// The epoch stays an unsigned 64-bit integer in the JSON value, so even the largest epoch prints
// exactly.
std::pair<std::string_view, ordered_json> describe(const ev::Ended& e) { return {"Ended", {{"epoch", e.epoch}}}; }

}  // namespace

// A flag given twice simply overwrites the earlier value, so the last one wins. The returned Flags
// start from the header's defaults.
std::expected<Flags, std::string> parse_flags(std::span<const std::string_view> args) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--test-source") {
      flags.test_source = true;
      continue;
    }
    // Only these four flags take a value. Any other text where a flag is expected is refused,
    // including a stray value after --test-source.
    if (flag != "--codec" && flag != "--size" && flag != "--fps" && flag != "--kbps") {
      return std::unexpected(fmt::format("unknown argument `{}`", flag));
    }
    // A value flag with nothing after it is an error, not a read past the end of the span.
    if (i + 1 == args.size()) return std::unexpected(fmt::format("{} needs a value", flag));
    const std::string_view value = args[++i];
    // The error shows the value exactly as given. For example, --size 1280x gives "bad value
    // `1280x` for --size".
    const auto bad = [&] { return std::unexpected(fmt::format("bad value `{}` for {}", value, flag)); };
    if (flag == "--codec") {
      const auto codec = zarvo_media::probe::VideoCodec::from_name(value);
      if (!codec) return bad();
      flags.codec = *codec;
    } else if (flag == "--size") {
      // The text splits at the first 'x'. In "1280x720x3", the height part "720x3" fails
      // parse_u32, so the whole value is refused. Either side being empty ("x720", "1280x") fails
      // the same way.
      const auto x = value.find('x');
      if (x == std::string_view::npos) return bad();
      const auto width = parse_u32(value.substr(0, x));
      const auto height = parse_u32(value.substr(x + 1));
      if (!width || !height) return bad();
      flags.width = *width;
      flags.height = *height;
    } else {
      // --fps and --kbps share this path. Whichever one matched receives the parsed number.
      const auto number = parse_u32(value);
      if (!number) return bad();
      (flag == "--fps" ? flags.fps : flags.kbps) = *number;
    }
  }
  return flags;
}

// A plain field-by-field copy. The engine does any clamping itself.
zarvo_rtc::engine::EngineCommand::GoLive go_live(const Flags& flags, std::string user_name, std::string signaling_url) {
  return {.user_name = std::move(user_name),
          .signaling_url = std::move(signaling_url),
          .width = flags.width,
          .height = flags.height,
          .fps = flags.fps,
          .kbps = flags.kbps,
          .test_source = flags.test_source,
          .codec = flags.codec};
}

// The event is cast to its variant base so that std::visit can pick the alternative.
std::string event_json(const zarvo_rtc::engine::EngineEvent& event) {
  return std::visit(
      [](const auto& e) {
        // Overload resolution on the alternative's type picks the matching describe. A variant
        // alternative with no describe overload fails to compile here.
        auto [name, fields] = describe(e);
        ordered_json line{{"event", name}};
        // update adds the fields after "event" in their own order. No describe overload uses the
        // key "event", so nothing is overwritten.
        line.update(fields);
        // The -1 indent makes the output compact, so the line holds no newline; newlines inside
        // texts come out as \n. With ensure_ascii false, valid UTF-8 passes through unchanged.
        // With the replace handler, invalid bytes become U+FFFD instead of throwing.
        return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      },
      static_cast<const zarvo_rtc::engine::engine_event::Variant&>(event));
}

}  // namespace zarvo_test::engine_drive
