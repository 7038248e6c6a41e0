#pragma once
// Where ffmpeg is, whether it can be run, and its listings.
#include <string>
#include <string_view>

namespace zarvo_media::encode {

// The ffmpeg to run, located on first use and kept for the life of the
// process: $ZARVO_FFMPEG when it names a regular file; else ffmpeg beside the
// executable or in its bundle (resolved); else the first executable "ffmpeg"
// on PATH; else the bare name "ffmpeg". Thread-safe.
const std::string& ffmpeg_path();

// Whether the located ffmpeg can be run (a bare name is looked up on the
// current PATH again).
bool ffmpeg_available();

// ffmpeg's standard output for "-<word>" ("encoders", "devices"), as UTF-8
// with invalid sequences replaced; empty when ffmpeg cannot be started.
std::string ffmpeg_list(std::string_view word);

}  // namespace zarvo_media::encode
