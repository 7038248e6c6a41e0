#pragma once
// Running the located ffmpeg to collect what it prints.
#include <optional>
#include <string>
#include <vector>

namespace zarvo_media::detail {

// What an ffmpeg run printed, as UTF-8 with invalid sequences replaced.
struct FfmpegOutput {
  std::string out;
  std::string err;
};

// Runs the located ffmpeg with `args` and no input and waits for it; none
// when it cannot be started. The exit status is not looked at.
std::optional<FfmpegOutput> run_ffmpeg(std::vector<std::string> args);

}  // namespace zarvo_media::detail
