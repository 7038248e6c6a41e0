#pragma once
// The errors of the media layer.
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "zarvo_core/error_of.hpp"
#include "zarvo_core/format.hpp"

namespace zarvo_media {

struct ErrorKinds {
  // No ffmpeg beside the application or on PATH.
  struct FfmpegNotFound {
    friend bool operator==(const FfmpegNotFound&, const FfmpegNotFound&) = default;
  };
  // ffmpeg ended with an exit code that counts as a failure.
  struct FfmpegExited {
    std::int32_t code;
    friend bool operator==(const FfmpegExited&, const FfmpegExited&) = default;
  };
  // An operating-system I/O error.
  struct Io {
    std::error_code error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Other {
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
  };

  using Value = std::variant<FfmpegNotFound, FfmpegExited, Io, Other>;
};

class Error : public zarvo_core::ErrorOf<ErrorKinds> {
 public:
  using ErrorOf::ErrorOf;
};

// "ffmpeg not found next to the app or on PATH", "ffmpeg exited with status 2",
// "io: No such file or directory", or the text of Other.
std::string to_string(const Error& e);

}  // namespace zarvo_media

