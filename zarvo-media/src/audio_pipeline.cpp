// The audio pipeline: source choice, the helper and ffmpeg children, and the
// framing of ffmpeg's Ogg output into Opus packets.
#include "zarvo_media/audio/pipeline.hpp"

#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "env.hpp"
#include "zarvo_core/log.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_media/audio/ogg.hpp"
#include "zarvo_media/encode/ffmpeg.hpp"
#include "zarvo_media/platform/macos.hpp"

namespace zarvo_media::audio {
namespace {

namespace fs = std::filesystem;
namespace process = zarvo_core::process;

// The helper program's file name, looked up beside the executable and then on PATH.
constexpr const char* HELPER_NAME = "zarvo-sck-audio";

std::shared_ptr<spdlog::logger> audio_log() { return zarvo_core::log::get("zarvo_media::audio"); }

// Cuts ffmpeg's Ogg output into Opus packets of 20 ms. The stream ends at a
// page that is not Ogg.
class OpusFramer final : public child_pipe::Framer {
 public:
  // Each Opus packet becomes one EncodedFrame lasting OPUS_PACKET_DURATION. The return value is
  // false once the Ogg stream has hit a non-Ogg page.
  bool feed(std::span<const std::uint8_t> bytes, std::vector<EncodedFrame>& out) override {
    // The scratch vector is reused between calls; it is cleared so that packets from earlier feeds
    // aren't sent twice.
    packets_.clear();
    const bool more = ogg_.feed(bytes, packets_);
    for (Packet& p : packets_) {
      out.push_back(EncodedFrame{std::make_shared<const std::vector<std::uint8_t>>(std::move(p)), true,
                                 OPUS_PACKET_DURATION});
    }
    return more;
  }

 private:
  OggFeed ogg_;
  std::vector<Packet> packets_;
};

// Standard error of a child, logged once it has ended.
child_pipe::ErrorLog logged_once(const char* prefix) {
  return child_pipe::ErrorLog{"zarvo_media::audio", prefix, child_pipe::ErrorLog::Whole};
}

// Found through the /proc/self/exe link. Any error, or a path with no parent, gives nullopt, and
// the search then goes on without that directory.
std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

// An explicit ZARVO_AUDIO value wins and is used as an avfoundation input. Otherwise the device
// listing is read line by line in lower case, inside the section that begins at a line containing
// "audio devices". The first device line there that names a loopback-style device gives ":" plus
// its index. With no such line, the result is the "sck" source with raw s16le PCM.
AudioSource choose_source(const std::optional<std::string>& zarvo_audio, std::string_view listing) {
  if (zarvo_audio) return {*zarvo_audio, "avfoundation"};
  bool audio_section = false;
  while (!listing.empty()) {
    const auto lf = listing.find('\n');
    const std::string line = zarvo_core::text::ascii_lower(listing.substr(0, lf));
    listing.remove_prefix(lf == std::string_view::npos ? listing.size() : lf + 1);
    if (line.find("audio devices") != std::string::npos) {
      audio_section = true;
      continue;
    }
    // A "video devices" line, or any line before the audio section, ends or skips the section.
    if (!audio_section || line.find("video devices") != std::string::npos) {
      audio_section = false;
      continue;
    }
    const auto index = platform::macos::parse_device_line(line);
    if (!index) continue;
    for (const char* word : {"blackhole", "loopback", "soundflower", "multi-output"}) {
      if (line.find(word) != std::string::npos) return {":" + *index, "avfoundation"};
    }
  }
  return {"sck", "s16le"};
}

// The candidates are checked in this order: the ZARVO_SCK_AUDIO path if it is a regular file, then
// the helper beside the executable, then a PATH search.
std::optional<std::string> locate_helper(const std::optional<std::string>& zarvo_sck_audio,
                                         const std::optional<fs::path>& exe_dir) {
  if (zarvo_sck_audio && detail::is_regular_file(*zarvo_sck_audio)) return *zarvo_sck_audio;
  if (exe_dir) {
    const std::string beside = (*exe_dir / HELPER_NAME).string();
    if (detail::is_regular_file(beside)) return beside;
  }
  return detail::find_on_path(HELPER_NAME);
}

std::vector<std::string> ffmpeg_args(const AudioSource& source) {
  std::vector<std::string> a{"-hide_banner", "-loglevel", "warning", "-nostdin", "-fflags", "nobuffer", "-flags",
                             "low_delay", "-probesize", "32", "-analyzeduration", "0"};
  // The "sck" source is raw 16-bit stereo PCM at 48 kHz on stdin, which spawn fills from the
  // helper's stdout.
  if (source.source == "sck") {
    a.insert(a.end(), {"-f", "s16le", "-ar", "48000", "-ac", "2", "-i", "pipe:0"});
  } else {
    a.insert(a.end(), {"-f", "avfoundation", "-i", source.source});
  }
  // Encodes to 128k constant-bitrate Opus with 20 ms frames, flushing each packet, so OpusFramer
  // gets its pages with little delay.
  a.insert(a.end(), {"-ac", "2", "-ar", "48000", "-c:a", "libopus", "-application", "lowdelay", "-b:a", "128k",
                     "-frame_duration", "20", "-vbr", "off", "-flush_packets", "1", "-muxdelay", "0", "-muxpreload",
                     "0", "-f", "opus", "-page_duration", "1", "pipe:1"});
  return a;
}

std::expected<std::pair<AudioPipeline, FrameReceiver>, Error> AudioPipeline::spawn() {
  if (!encode::ffmpeg_available()) return std::unexpected(Error{Error::FfmpegNotFound{}});

  const auto zarvo_audio = detail::env_utf8("ZARVO_AUDIO");
  // The device listing is only fetched when ZARVO_AUDIO is unset, because choose_source ignores it
  // in that case.
  const AudioSource source =
      choose_source(zarvo_audio, zarvo_audio ? std::string{} : platform::macos::list_avfoundation_devices());

  process::Command cmd;
  cmd.program = encode::ffmpeg_path();
  cmd.args = ffmpeg_args(source);
  // Stdin stays null unless the helper's PCM pipe takes its place below.
  cmd.in = process::Stdio::null();

  std::optional<child_pipe::ChildPipe> helper;
  // The helper is started before ffmpeg so that its stdout descriptor can become ffmpeg's stdin.
  if (source.source == "sck") {
    const auto path = locate_helper(detail::env_utf8("ZARVO_SCK_AUDIO"), executable_dir());
    if (!path) return std::unexpected(Error{Error::Other{"zarvo-sck-audio missing (rebuild the Mac app)"}});
    process::Command h;
    h.program = *path;
    h.in = process::Stdio::null();
    auto started = child_pipe::ChildPipe::start_unframed(std::move(h), logged_once("sck-audio: "),
                                                         child_pipe::OnThreads{});
    if (!started) return std::unexpected(started.error());
    helper.emplace(std::move(*started));
    process::UniqueFd pcm = helper->take_stdout();
    if (!pcm) return std::unexpected(Error{Error::Other{"sck-audio stdout"}});
    cmd.in = process::Stdio::from(std::move(pcm));
  }

  audio_log()->info("audio pipeline {}={}", source.input_format, source.source);

  auto ffmpeg = child_pipe::ChildPipe::start(
      std::move(cmd),
      child_pipe::Output{std::make_unique<OpusFramer>(), AUDIO_CHANNEL_CAPACITY, "ffmpeg audio stdout not piped"},
      logged_once("ffmpeg-audio: "), child_pipe::OnThreads{"zarvo-audio"});
  if (!ffmpeg) return std::unexpected(ffmpeg.error());
  return std::pair{AudioPipeline(source.source, std::move(ffmpeg->first), std::move(helper)),
                   std::move(ffmpeg->second)};
}

void AudioPipeline::stop() {
  // A failed wait ends the stop of that child quietly.
  if (ffmpeg_) (void)ffmpeg_->stop();
  if (helper_) (void)helper_->stop();
}

// A moved-from pipeline holds no children.
AudioPipeline::AudioPipeline(AudioPipeline&& other) noexcept
    : source_(std::move(other.source_)),
      ffmpeg_(std::exchange(other.ffmpeg_, std::nullopt)),
      helper_(std::exchange(other.helper_, std::nullopt)) {}

AudioPipeline& AudioPipeline::operator=(AudioPipeline&& other) noexcept {
  // The self-check matters: stop() would otherwise end the very children this object keeps.
  if (this != &other) {
    // This object's own children are stopped before it takes over the other's, so none are left
    // running with no owner.
    stop();
    source_ = std::move(other.source_);
    ffmpeg_ = std::exchange(other.ffmpeg_, std::nullopt);
    helper_ = std::exchange(other.helper_, std::nullopt);
  }
  return *this;
}

// Destruction stops both children.
AudioPipeline::~AudioPipeline() { stop(); }

}  // namespace zarvo_media::audio
