/*
 * Turns each alternative of an Error into a readable message by visiting its variant with one
 * overload per alternative; Other passes its text through, and FfmpegExited shows its status code.
 */
#include "zarvo_media/error.hpp"

namespace zarvo_media {

std::string to_string(const Error& e) {
  struct Text {
    std::string operator()(const Error::FfmpegNotFound&) const { return "ffmpeg not found next to the app or on PATH"; }
    std::string operator()(const Error::FfmpegExited& v) const { return fmt::format("ffmpeg exited with status {}", v.code); }
    std::string operator()(const Error::Io& v) const { return fmt::format("io: {}", v.error.message()); }
    std::string operator()(const Error::Other& v) const { return v.text; }
  };
  return std::visit(Text{}, e.value());
}

}  // namespace zarvo_media
