/*
 * Lists the AVFoundation capture devices through ffmpeg, putting standard error before standard
 * output. It also takes the device index from one listing line: the last bracketed field that
 * holds only digits after trimming, where an empty field counts too.
 */
#include "zarvo_media/platform/macos.hpp"

#include "ffmpeg_run.hpp"
#include "zarvo_core/text.hpp"

namespace zarvo_media::platform::macos {

std::string list_avfoundation_devices() {
  auto out = detail::run_ffmpeg({"-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""});
  return out ? out->err + out->out : std::string{};
}

std::optional<std::string> parse_device_line(std::string_view line) {
  std::optional<std::string> result;
  for (;;) {
    const auto open = line.find('[');
    if (open == std::string_view::npos) break;
    const auto close = line.find(']', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inside = zarvo_core::text::trim_ascii_space(line.substr(open + 1, close - open - 1));
    bool digits = true;
    for (char c : inside) digits = digits && c >= '0' && c <= '9';
    if (digits) result = std::string{inside};
    line.remove_prefix(close + 1);
  }
  return result;
}

}  // namespace zarvo_media::platform::macos
