// The audio pipeline: source choice, the helper and ffmpeg children, their
// logger threads and the reader thread that feeds the frame channel.
#include "zarvo_media/audio/pipeline.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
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

constexpr const char* HELPER_NAME = "zarvo-sck-audio";

std::shared_ptr<spdlog::logger> audio_log() { return zarvo_core::log::get("zarvo_media::audio"); }

Error io_error(const process::Error& e) { return Error{Error::Io{std::error_code(e.code(), std::system_category())}}; }

// Starts a thread; failing to is fatal, as for every thread of this system.
template <typename F>
void start_detached(F&& f) {
  try {
    std::thread(std::forward<F>(f)).detach();
  } catch (const std::system_error& e) {
    audio_log()->critical("cannot start a thread: {}", e.what());
    std::abort();
  }
}

// Reads a child's standard error to its end, then logs it once (trimmed,
// after `prefix`) at warn level; nothing for empty text, text that is not
// UTF-8, or a read error.
void log_stream(process::UniqueFd fd, const char* prefix) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    text.append(buf, std::size_t(n));
  }
  fd.reset();
  if (!zarvo_core::text::is_valid_utf8(text)) return;
  const std::string_view trimmed = zarvo_core::text::trim_white_space(text);
  if (!trimmed.empty()) audio_log()->warn("{}{}", prefix, trimmed);
}

// The reader thread: Ogg pages from ffmpeg's standard output, Opus packets
// to the channel. Ends at the end of the output, at a page that is not Ogg,
// or when the receiver is gone; dropping the sender then ends the channel.
void read_packets(process::UniqueFd out, encode::FrameSender frames) {
  FdSource src(out.get());
  OggReader reader(src);
  for (;;) {
    auto packets = reader.next_page();
    if (!packets) return;
    for (Packet& p : *packets) {
      EncodedFrame frame{std::make_shared<const std::vector<std::uint8_t>>(std::move(p)), true,
                         OPUS_PACKET_DURATION};
      if (!frames.send_blocking(std::move(frame))) return;
    }
  }
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Kills a child unless its status is known, gives up our end of its standard
// input, and collects its status.
void stop_child(process::Child& c) {
  (void)c.kill();  // does nothing once the status is collected
  c.take_stdin();
  (void)c.wait();  // returns the recorded status at once after the first time
}

}  // namespace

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
  if (source.source == "sck") {
    a.insert(a.end(), {"-f", "s16le", "-ar", "48000", "-ac", "2", "-i", "pipe:0"});
  } else {
    a.insert(a.end(), {"-f", "avfoundation", "-i", source.source});
  }
  a.insert(a.end(), {"-ac", "2", "-ar", "48000", "-c:a", "libopus", "-application", "lowdelay", "-b:a", "128k",
                     "-frame_duration", "20", "-vbr", "off", "-flush_packets", "1", "-muxdelay", "0", "-muxpreload",
                     "0", "-f", "opus", "-page_duration", "1", "pipe:1"});
  return a;
}

std::expected<std::pair<AudioPipeline, FrameReceiver>, Error> AudioPipeline::spawn() {
  if (!encode::ffmpeg_available()) return std::unexpected(Error{Error::FfmpegNotFound{}});

  const auto zarvo_audio = detail::env_utf8("ZARVO_AUDIO");
  const AudioSource source =
      choose_source(zarvo_audio, zarvo_audio ? std::string{} : platform::macos::list_avfoundation_devices());

  process::Command cmd;
  cmd.program = encode::ffmpeg_path();
  cmd.args = ffmpeg_args(source);
  cmd.in = process::Stdio::null();

  std::optional<process::Child> helper;
  if (source.source == "sck") {
    const auto path = locate_helper(detail::env_utf8("ZARVO_SCK_AUDIO"), executable_dir());
    if (!path) return std::unexpected(Error{Error::Other{"zarvo-sck-audio missing (rebuild the Mac app)"}});
    process::Command h;
    h.program = *path;
    h.in = process::Stdio::null();
    h.out = process::Stdio::piped();
    h.err = process::Stdio::piped();
    auto started = process::Child::spawn(std::move(h));
    if (!started) return std::unexpected(io_error(started.error()));
    helper.emplace(std::move(*started));
    process::UniqueFd pcm = helper->take_stdout();
    if (!pcm) return std::unexpected(Error{Error::Other{"sck-audio stdout"}});
    if (process::UniqueFd err = helper->take_stderr()) {
      start_detached([fd = std::move(err)]() mutable { log_stream(std::move(fd), "sck-audio: "); });
    }
    cmd.in = process::Stdio::from(std::move(pcm));
  }
  cmd.out = process::Stdio::piped();
  cmd.err = process::Stdio::piped();

  audio_log()->info("audio pipeline {}={}", source.input_format, source.source);

  auto ffmpeg = process::Child::spawn(std::move(cmd));
  if (!ffmpeg) return std::unexpected(io_error(ffmpeg.error()));
  process::UniqueFd ogg = ffmpeg->take_stdout();
  if (!ogg) return std::unexpected(Error{Error::Other{"ffmpeg audio stdout not piped"}});
  if (process::UniqueFd err = ffmpeg->take_stderr()) {
    start_detached([fd = std::move(err)]() mutable { log_stream(std::move(fd), "ffmpeg-audio: "); });
  }

  auto [sender, receiver] = zarvo_core::channel::BoundedChannel<EncodedFrame>::create(AUDIO_CHANNEL_CAPACITY);
  try {
    std::thread reader(read_packets, std::move(ogg), std::move(sender));
    ::pthread_setname_np(reader.native_handle(), "zarvo-audio");
    reader.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(Error{Error::Other{e.code().message()}});
  }
  return std::pair{AudioPipeline(source.source, std::move(*ffmpeg), std::move(helper)), std::move(receiver)};
}

void AudioPipeline::stop() {
  if (ffmpeg_) stop_child(*ffmpeg_);
  if (helper_) stop_child(*helper_);
}

// A moved-from pipeline holds no children.
AudioPipeline::AudioPipeline(AudioPipeline&& other) noexcept
    : source_(std::move(other.source_)),
      ffmpeg_(std::exchange(other.ffmpeg_, std::nullopt)),
      helper_(std::exchange(other.helper_, std::nullopt)) {}

AudioPipeline& AudioPipeline::operator=(AudioPipeline&& other) noexcept {
  if (this != &other) {
    stop();
    source_ = std::move(other.source_);
    ffmpeg_ = std::exchange(other.ffmpeg_, std::nullopt);
    helper_ = std::exchange(other.helper_, std::nullopt);
  }
  return *this;
}

AudioPipeline::~AudioPipeline() { stop(); }

}  // namespace zarvo_media::audio
