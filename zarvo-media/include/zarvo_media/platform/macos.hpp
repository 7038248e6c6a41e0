#pragma once
// ffmpeg's AVFoundation device listing and its lines.
#include <optional>
#include <string>
#include <string_view>

namespace zarvo_media::platform::macos {

// ffmpeg's AVFoundation device listing: its standard error followed by its
// standard output, as UTF-8 (invalid sequences replaced). Empty when ffmpeg
// cannot be started. Blocks while ffmpeg runs.
std::string list_avfoundation_devices();

// The device index of a listing line: the last bracket group whose trimmed
// text is all ASCII digits (the empty text included), or none.
//   "[AVFoundation indev @ 0x1] [3] Capture screen 0" -> "3"
std::optional<std::string> parse_device_line(std::string_view line);

}  // namespace zarvo_media::platform::macos
