#pragma once
// The audio pipeline: captures the sound the machine plays and encodes it to
// Opus with an ffmpeg child, whose Ogg output a reader thread ("zarvo-audio")
// cuts into packets for a channel of 4 frames. On the "sck" source the
// system-audio helper zarvo-sck-audio feeds ffmpeg's standard input with PCM
// (s16le, stereo, 48 kHz). Log target: "zarvo_media::audio".
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo_core/process.hpp"
#include "zarvo_media/child_pipe.hpp"
#include "zarvo_media/encode/frame.hpp"
#include "zarvo_media/error.hpp"

namespace zarvo_media::audio {

using encode::EncodedFrame;
using encode::FrameReceiver;

// Room for this many packets between the reader thread and the engine.
inline constexpr std::size_t AUDIO_CHANNEL_CAPACITY = 4;
// Every packet holds 20 ms of sound.
inline constexpr std::chrono::milliseconds OPUS_PACKET_DURATION{20};

// The input in use and how ffmpeg reads it.
struct AudioSource {
  std::string source;        // "sck", ":<device index>", or the value of ZARVO_AUDIO
  std::string input_format;  // "s16le" for "sck", else "avfoundation"
  friend bool operator==(const AudioSource&, const AudioSource&) = default;
};

// The source: `zarvo_audio` (ZARVO_AUDIO) when set; else the first device of
// the listing's audio section whose line names a loopback driver
// ("blackhole", "loopback", "soundflower", "multi-output", any case); else
// the helper, "sck".
AudioSource choose_source(const std::optional<std::string>& zarvo_audio, std::string_view listing);

// Where the helper program is: `zarvo_sck_audio` (ZARVO_SCK_AUDIO) when it
// names a regular file; else zarvo-sck-audio in `exe_dir` when that is a
// regular file; else the first executable file of that name in the
// directories of PATH. None when nothing is found.
std::optional<std::string> locate_helper(const std::optional<std::string>& zarvo_sck_audio,
                                         const std::optional<std::filesystem::path>& exe_dir);

// ffmpeg's arguments for a source: the low-delay head, the input (standard
// input for "sck"), and 128 kbit/s Opus in 20 ms packets to standard output
// as Ogg with one page per packet.
std::vector<std::string> ffmpeg_args(const AudioSource& source);

class AudioPipeline {
 public:
  // Chooses the source, starts the helper (for "sck") and ffmpeg with their
  // logger threads, and the reader thread. Blocks while the device listing runs.
  // FfmpegNotFound; Other "zarvo-sck-audio missing (rebuild the Mac app)";
  // Io when a child cannot be started; Other for the rest.
  static std::expected<std::pair<AudioPipeline, FrameReceiver>, Error> spawn();

  // Kills ffmpeg, then the helper, and collects their exit statuses. Once the
  // statuses are collected, a further call does nothing.
  void stop();

  AudioPipeline(AudioPipeline&& other) noexcept;
  AudioPipeline& operator=(AudioPipeline&& other) noexcept;
  AudioPipeline(const AudioPipeline&) = delete;
  AudioPipeline& operator=(const AudioPipeline&) = delete;
  // Runs stop().
  ~AudioPipeline();

  // "sck", ":<index>" or the value of ZARVO_AUDIO.
  const std::string& source() const { return source_; }
  zarvo_core::process::Child& ffmpeg() { return ffmpeg_->child(); }
  // Present for the "sck" source.
  zarvo_core::process::Child* helper() { return helper_ ? &helper_->child() : nullptr; }

 private:
  AudioPipeline(std::string source, child_pipe::ChildPipe ffmpeg, std::optional<child_pipe::ChildPipe> helper)
      : source_(std::move(source)), ffmpeg_(std::move(ffmpeg)), helper_(std::move(helper)) {}

  std::string source_;
  std::optional<child_pipe::ChildPipe> ffmpeg_;
  std::optional<child_pipe::ChildPipe> helper_;
};

}  // namespace zarvo_media::audio
