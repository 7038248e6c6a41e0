/*
 * Starts the located ffmpeg with the given arguments and no standard input, waits for it, and
 * returns both output streams decoded leniently as UTF-8, or none when the process could not be
 * run.
 */
#include "ffmpeg_run.hpp"

#include <utility>

#include "zarvo_core/text.hpp"
#include "zarvo_media/encode/ffmpeg.hpp"
#include "zarvo_core/process.hpp"

namespace zarvo_media::detail {

namespace process = zarvo_core::process;

std::optional<FfmpegOutput> run_ffmpeg(std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = encode::ffmpeg_path();
  cmd.args = std::move(args);
  cmd.in = process::Stdio::null();
  auto out = process::run_collect(std::move(cmd));
  if (!out) return std::nullopt;
  return FfmpegOutput{zarvo_core::text::utf8_lossy(out->out), zarvo_core::text::utf8_lossy(out->err)};
}

}  // namespace zarvo_media::detail
