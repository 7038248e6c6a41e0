// The audio pipeline with its children: the real helper against a private
// PulseAudio server and the real ffmpeg, and stand-in programs where a test
// needs to see the command line or script ffmpeg's output.
#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline_support.hpp"
#include "tool_support.hpp"
#include "zarvo_media/audio/pipeline.hpp"
#include "zarvo_test/pulse_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using zarvo_core::channel::TryReceiveError;
using zarvo_media::Error;
using zarvo_media::audio::AudioPipeline;
using zarvo_media::audio::EncodedFrame;
using zarvo_media::audio::FrameReceiver;
using zarvo_media::testing::eventually;
using zarvo_media::testing::printf_exact;
using zarvo_media::testing::read_file;
using zarvo_media::testing::Record;
using zarvo_media::testing::write_file;
using ::testing::Contains;

// The helper of this build (ctest gives every test ZARVO_BUILD_DIR).
std::string built_helper() {
  const char* build = ::getenv("ZARVO_BUILD_DIR");
  return std::string(build ? build : ".") + "/sck-audio/zarvo-sck-audio";
}

// The argument list of the encode for a given input.
std::vector<std::string> expected_args(const std::vector<std::string>& input) {
  std::vector<std::string> a{"-hide_banner", "-loglevel", "warning", "-nostdin", "-fflags", "nobuffer", "-flags",
                             "low_delay", "-probesize", "32", "-analyzeduration", "0"};
  a.insert(a.end(), input.begin(), input.end());
  a.insert(a.end(), {"-ac", "2", "-ar", "48000", "-c:a", "libopus", "-application", "lowdelay", "-b:a", "128k",
                     "-frame_duration", "20", "-vbr", "off", "-flush_packets", "1", "-muxdelay", "0", "-muxpreload",
                     "0", "-f", "opus", "-page_duration", "1", "pipe:1"});
  return a;
}

std::vector<std::string> split_args(const std::string& logged) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < logged.size()) {
    auto bar = logged.find('|', pos);
    if (bar == std::string::npos) break;
    out.push_back(logged.substr(pos, bar - pos));
    pos = bar + 1;
  }
  return out;
}

// A hand-made Ogg page holding one packet of fewer than 255 bytes.
std::string ogg_page(const std::string& packet) {
  std::string p = "OggS";
  p += std::string(22, '\0');
  p += char(1);
  p += char(packet.size());
  return p + packet;
}

// How long one Opus packet's frames last, from its table-of-contents byte
// (one frame per packet, code 0); 0 for other codes.
double opus_packet_ms(std::uint8_t toc) {
  if ((toc & 3) != 0) return 0;
  const int config = toc >> 3;
  if (config < 12) return std::array{10.0, 20.0, 40.0, 60.0}[config % 4];
  if (config < 16) return std::array{10.0, 20.0}[config % 2];
  return std::array{2.5, 5.0, 10.0, 20.0}[config % 4];
}

// The /proc folder of this process's thread with that name, if there is one.
std::optional<std::string> thread_folder(const std::string& name) {
  std::optional<std::string> found;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + e->d_name;
      std::ifstream f(task + "/comm");
      std::string comm;
      std::getline(f, comm);
      if (comm == name) found = task;
    }
    ::closedir(d);
  }
  return found;
}

bool thread_named(const std::string& name) { return thread_folder(name).has_value(); }

// What that thread waits in ("" when there is no such thread).
std::string thread_wait_channel(const std::string& name) {
  std::string wchan;
  if (const auto task = thread_folder(name)) {
    std::ifstream w(*task + "/wchan");
    std::getline(w, wchan, '\0');
  }
  return wchan;
}

// Reaped: the process is no longer a child of this one.
bool reaped(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == -1 && errno == ECHILD;
}

class AudioPipelineTest : public zarvo_media::testing::PipelineFixture {
 protected:
  void SetUp() override {
    for (const char* v : {"ZARVO_AUDIO", "ZARVO_SCK_AUDIO", "ZARVO_FFMPEG"}) ::unsetenv(v);
    PipelineFixture::SetUp();
  }
  void TearDown() override {
    pulse_.reset();
    // The logger and reader threads end by themselves once their pipes close.
    EXPECT_TRUE(eventually([&] { return zarvo_media::testing::open_descriptors() == descriptors_; }));
    PipelineFixture::TearDown();
    zarvo_test::expect_no_child_processes();
  }

  std::optional<EncodedFrame> receive(FrameReceiver& frames) {
    return run([&]() -> asio::awaitable<std::optional<EncodedFrame>> { co_return co_await frames.receive(); }());
  }
  // Receives until the channel ends (at most `limit` frames).
  std::vector<EncodedFrame> receive_all(FrameReceiver& frames, std::size_t limit = 1000) {
    std::vector<EncodedFrame> out;
    while (out.size() < limit) {
      auto f = receive(frames);
      if (!f) break;
      out.push_back(std::move(*f));
    }
    return out;
  }

  bool logged(spdlog::level::level_enum level, const std::string& text) {
    return eventually([&] {
      for (const Record& r : records("zarvo_media::audio"))
        if (r.level == level && r.text == text) return true;
      return false;
    });
  }

  // A stand-in ffmpeg: answers the device listing with `listing` on standard
  // error; otherwise logs its arguments to args.log, copies its standard
  // input to stdin.bin, then runs `body`.
  void stand_in_ffmpeg(const std::string& listing, const std::string& body) {
    const std::string dir = dir_.path().string();
    write_file(dir_ / "ffmpeg",
               "#!/bin/sh\n"
               "case \" $* \" in *\" -list_devices \"*) " +
                   printf_exact(listing) + " >&2; exit 1;; esac\n" + "for a in \"$@\"; do printf '%s|' \"$a\"; done > '" +
                   dir + "/args.log'\n" + "cat > '" + dir + "/stdin.bin'\n" + body + "\n",
               true);
    ::setenv("ZARVO_FFMPEG", (dir_ / "ffmpeg").c_str(), 1);
  }
  // A private sound server, and the built helper recording from it.
  void use_private_sound_server() {
    pulse_.emplace();
    ASSERT_TRUE(pulse_->running());
    pulse_->export_env();
    ::setenv("ZARVO_SCK_AUDIO", built_helper().c_str(), 1);
  }
  std::vector<std::string> ffmpeg_args_logged() { return split_args(read_file(dir_ / "args.log")); }

  zarvo_media::testing::TempDir dir_;
  std::optional<zarvo_test::PulseServer> pulse_;
};

TEST_F(AudioPipelineTest, SystemSoundBecomesOpusPacketsOf20Ms) {
  ASSERT_NO_FATAL_FAILURE(use_private_sound_server());

  auto spawned = AudioPipeline::spawn();
  ASSERT_TRUE(spawned) << to_string(spawned.error());
  auto& [pipeline, frames] = *spawned;
  EXPECT_EQ(pipeline.source(), "sck");
  ASSERT_NE(pipeline.helper(), nullptr);
  EXPECT_TRUE(logged(spdlog::level::info, "audio pipeline s16le=sck"));
  EXPECT_TRUE(thread_named("zarvo-audio"));

  auto tone = pulse_->play_tone(440, 2.0);
  // One second of sound: 50 packets of 20 ms each.
  for (int i = 0; i < 50; ++i) {
    auto frame = receive(frames);
    ASSERT_TRUE(frame) << "the channel ended after " << i << " packets";
    ASSERT_TRUE(frame->data && !frame->data->empty());
    EXPECT_TRUE(frame->keyframe);
    EXPECT_EQ(frame->duration, std::chrono::milliseconds(20));
    EXPECT_EQ(opus_packet_ms((*frame->data)[0]), 20.0) << "packet " << i;
  }

  const pid_t ffmpeg = pipeline.ffmpeg().pid(), helper = pipeline.helper()->pid();
  pipeline.stop();
  EXPECT_TRUE(reaped(ffmpeg));
  EXPECT_TRUE(reaped(helper));
  EXPECT_EQ(pipeline.ffmpeg().try_wait().value(), zarvo_core::process::ExitStatus::signaled(SIGKILL));
  // ffmpeg goes first; the helper may write into the closed pipe and end by
  // SIGPIPE before its own SIGKILL lands.
  EXPECT_THAT(pipeline.helper()->try_wait().value(),
              ::testing::AnyOf(zarvo_core::process::ExitStatus::signaled(SIGKILL),
                               zarvo_core::process::ExitStatus::signaled(SIGPIPE)));
  // What ffmpeg wrote before it was killed, then the end.
  receive_all(frames);
  EXPECT_EQ(frames.try_receive(), std::unexpected(TryReceiveError::Closed));

  pipeline.stop();  // nothing left to do
  EXPECT_EQ(pipeline.ffmpeg().try_wait().value(), zarvo_core::process::ExitStatus::signaled(SIGKILL));
  tone.reset();
}

TEST_F(AudioPipelineTest, LosingTheSoundServerEndsTheStream) {
  ASSERT_NO_FATAL_FAILURE(use_private_sound_server());
  auto spawned = AudioPipeline::spawn();
  ASSERT_TRUE(spawned) << to_string(spawned.error());
  auto& [pipeline, frames] = *spawned;
  ASSERT_TRUE(receive(frames));

  pulse_->stop();
  // The helper says why it ended; ffmpeg then reads the end of its input,
  // writes what it still holds and ends, and the channel closes.
  EXPECT_TRUE(logged(spdlog::level::warn, "sck-audio: catap: device is no longer alive"));
  receive_all(frames);
  EXPECT_EQ(frames.try_receive(), std::unexpected(TryReceiveError::Closed));
  EXPECT_TRUE(eventually([&] {
    auto st = pipeline.ffmpeg().try_wait();
    return st && st->has_value();
  }));
  pipeline.stop();
  EXPECT_EQ(pipeline.helper()->try_wait().value(), zarvo_core::process::ExitStatus::exited(1));
}

// Which input ffmpeg reads, and what feeds its standard input.
struct InputCase {
  const char* name;
  std::optional<std::string> zarvo_audio;
  std::string listing;
  std::string source;
  std::vector<std::string> input_args;
  bool helper;
  std::string log;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class AudioInputTest : public AudioPipelineTest, public ::testing::WithParamInterface<InputCase> {};

const std::string BLACK_HOLE_LISTING =
    "[AVFoundation indev @ 0x1] AVFoundation video devices:\n[AVFoundation indev @ 0x1] [0] Loopback Camera\n"
    "[AVFoundation indev @ 0x1] AVFoundation audio devices:\n[AVFoundation indev @ 0x1] [0] Microphone\n"
    "[AVFoundation indev @ 0x1] [1] BlackHole 2ch\n";

TEST_P(AudioInputTest, StartsFfmpegWithItsInput) {
  const InputCase& c = GetParam();
  if (c.zarvo_audio) ::setenv("ZARVO_AUDIO", c.zarvo_audio->c_str(), 1);
  // A helper that writes a little PCM and a complaint, then ends.
  write_file(dir_ / "helper", "#!/bin/sh\n" + printf_exact("PCM!") + "\nprintf '  helper complains \\n' >&2\n", true);
  ::setenv("ZARVO_SCK_AUDIO", (dir_ / "helper").c_str(), 1);
  stand_in_ffmpeg(c.listing, "printf '\\n  ffmpeg complains\\n\\n' >&2");

  auto spawned = AudioPipeline::spawn();
  ASSERT_TRUE(spawned) << to_string(spawned.error());
  auto& [pipeline, frames] = *spawned;
  EXPECT_EQ(pipeline.source(), c.source);
  EXPECT_EQ(pipeline.helper() != nullptr, c.helper);
  EXPECT_TRUE(receive_all(frames).empty()) << "no Ogg, no packets";
  ASSERT_TRUE(pipeline.ffmpeg().wait());

  EXPECT_EQ(ffmpeg_args_logged(), expected_args(c.input_args));
  EXPECT_EQ(read_file(dir_ / "stdin.bin"), c.helper ? "PCM!" : "") << "ffmpeg's standard input";
  EXPECT_TRUE(logged(spdlog::level::info, c.log));
  EXPECT_TRUE(logged(spdlog::level::warn, "ffmpeg-audio: ffmpeg complains"));
  if (c.helper) {
    EXPECT_TRUE(logged(spdlog::level::warn, "sck-audio: helper complains"));
  }
  pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Sources, AudioInputTest,
    ::testing::Values(
        InputCase{"helper_when_no_loopback_device", std::nullopt, "[AVFoundation indev @ 0x1] no devices\n", "sck",
                  {"-f", "s16le", "-ar", "48000", "-ac", "2", "-i", "pipe:0"}, true, "audio pipeline s16le=sck"},
        InputCase{"loopback_device_of_the_listing", std::nullopt, BLACK_HOLE_LISTING, ":1",
                  {"-f", "avfoundation", "-i", ":1"}, false, "audio pipeline avfoundation=:1"},
        InputCase{"zarvo_audio_over_the_listing", "Studio Mic", BLACK_HOLE_LISTING, "Studio Mic",
                  {"-f", "avfoundation", "-i", "Studio Mic"}, false, "audio pipeline avfoundation=Studio Mic"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(AudioPipelineTest, PacketsReachTheReceiverInOrderUntilTheOggEnds) {
  ::setenv("ZARVO_AUDIO", ":0", 1);
  // Headers, six packets (more than the channel holds), then bytes that are not Ogg.
  std::string out = ogg_page("OpusHead\x01\x02\x38\x01\x80\xbb\0\0\0\0\0") + ogg_page("OpusTags\0\0\0\0\0\0\0\0");
  for (int i = 0; i < 6; ++i) out += ogg_page("packet " + std::to_string(i));
  out += ogg_page("never seen").replace(0, 4, "Oggs") + ogg_page("after it");
  stand_in_ffmpeg("", printf_exact(out));

  auto spawned = AudioPipeline::spawn();
  ASSERT_TRUE(spawned) << to_string(spawned.error());
  auto& [pipeline, frames] = *spawned;
  // ffmpeg has written everything before anything is taken: the reader waits
  // with the channel full and loses nothing.
  ASSERT_TRUE(pipeline.ffmpeg().wait());
  std::vector<std::string> got;
  for (const EncodedFrame& f : receive_all(frames)) {
    got.emplace_back(f.data->begin(), f.data->end());
    EXPECT_TRUE(f.keyframe);
    EXPECT_EQ(f.duration, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"packet 0", "packet 1", "packet 2", "packet 3", "packet 4", "packet 5"}));
  EXPECT_EQ(frames.try_receive(), std::unexpected(TryReceiveError::Closed));
}

TEST_F(AudioPipelineTest, DroppingTheReceiverEndsTheReaderAndWithItFfmpeg) {
  ::setenv("ZARVO_AUDIO", ":0", 1);
  stand_in_ffmpeg("", "while :; do " + printf_exact(ogg_page("packet")) + " || exit 3; done");
  auto spawned = AudioPipeline::spawn();
  ASSERT_TRUE(spawned) << to_string(spawned.error());
  auto& [pipeline, frames] = *spawned;
  ASSERT_TRUE(receive(frames));
  { FrameReceiver dropped = std::move(frames); }
  // The reader gives up its end of ffmpeg's output, so ffmpeg's writes fail.
  EXPECT_TRUE(eventually([&] {
    auto st = pipeline.ffmpeg().try_wait();
    return st && st->has_value();
  }));
}

// Nobody takes the packets: the reader thread blocks in its send with the
// channel full, and ffmpeg blocks writing into its full output pipe. A stop
// then ends ffmpeg; the packets already read still arrive, then the end.
TEST_F(AudioPipelineTest, AFullChannelBlocksTheReaderUntilTheReceiverTakesOrStops) {
  ::setenv("ZARVO_AUDIO", ":0", 1);
  stand_in_ffmpeg("", "while :; do " + printf_exact(ogg_page("packet")) + " || exit 3; done");
  auto spawned = AudioPipeline::spawn();
  ASSERT_TRUE(spawned) << to_string(spawned.error());
  auto& [pipeline, frames] = *spawned;
  const pid_t ffmpeg = pipeline.ffmpeg().pid();
  ASSERT_TRUE(eventually([&] {
    return zarvo_media::testing::wait_channel(ffmpeg).find("pipe_write") != std::string::npos;
  }));
  EXPECT_TRUE(eventually([&] { return thread_wait_channel("zarvo-audio").find("futex") != std::string::npos; }))
      << "the reader thread itself waits for room";
  EXPECT_TRUE(pipeline.ffmpeg().try_wait().value() == std::nullopt) << "ffmpeg is held back, not ended";

  pipeline.stop();
  EXPECT_EQ(pipeline.ffmpeg().try_wait().value(), zarvo_core::process::ExitStatus::signaled(SIGKILL));
  // Up to a whole read of small pages is still on its way.
  const auto rest = receive_all(frames, 100'000);
  EXPECT_GE(rest.size(), zarvo_media::audio::AUDIO_CHANNEL_CAPACITY);
  for (const EncodedFrame& f : rest) EXPECT_EQ(std::string(f.data->begin(), f.data->end()), "packet");
  EXPECT_EQ(frames.try_receive(), std::unexpected(TryReceiveError::Closed));
}

// An ffmpeg that dies halfway through a page: the packets of the pages
// before it arrive, the cut page's never does, and the channel closes.
TEST_F(AudioPipelineTest, AnFfmpegThatDiesMidPageDeliversThePagesBeforeIt) {
  ::setenv("ZARVO_AUDIO", ":0", 1);
  const std::string cut = ogg_page("never whole");
  stand_in_ffmpeg("", printf_exact(ogg_page("packet 0") + ogg_page("packet 1") + cut.substr(0, cut.size() - 4)) +
                          "\nkill -KILL $$");
  auto spawned = AudioPipeline::spawn();
  ASSERT_TRUE(spawned) << to_string(spawned.error());
  auto& [pipeline, frames] = *spawned;
  std::vector<std::string> got;
  for (const EncodedFrame& f : receive_all(frames)) got.emplace_back(f.data->begin(), f.data->end());
  EXPECT_EQ(got, (std::vector<std::string>{"packet 0", "packet 1"}));
  EXPECT_EQ(frames.try_receive(), std::unexpected(TryReceiveError::Closed));
  pipeline.stop();
  EXPECT_EQ(pipeline.ffmpeg().try_wait().value(), zarvo_core::process::ExitStatus::signaled(SIGKILL));
}

// ffmpeg's standard error is logged once, when it ends, as one record.
TEST_F(AudioPipelineTest, ErrorTextIsLoggedOnceWholeUnlessBlankOrNotUtf8) {
  struct Case {
    const char* name;
    std::string err;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"lines", "\n  first line\nsecond line  \n\n", {"ffmpeg-audio: first line\nsecond line"}},
      {"blank", " \n\t\n", {}},
      {"not UTF-8", "bad \xff\xfe\n", {}},
  };
  ::setenv("ZARVO_AUDIO", ":0", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    zarvo_core::log::set_sinks({sink_});
    stand_in_ffmpeg("", printf_exact(c.err) + " >&2");
    auto spawned = AudioPipeline::spawn();
    ASSERT_TRUE(spawned) << to_string(spawned.error());
    auto& [pipeline, frames] = *spawned;
    EXPECT_TRUE(receive_all(frames).empty());
    // The logger logs before it closes its end of the stream.
    ASSERT_TRUE(eventually([&] { return zarvo_media::testing::open_descriptors() == descriptors_; }));
    std::vector<std::string> warned;
    for (const Record& r : records("zarvo_media::audio"))
      if (r.level == spdlog::level::warn) warned.push_back(r.text);
    EXPECT_EQ(warned, c.logged);
    pipeline.stop();
  }
}

TEST_F(AudioPipelineTest, MissingHelper) {
  ::setenv("ZARVO_SCK_AUDIO", dir_.path().c_str(), 1);  // a directory, not a program
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  stand_in_ffmpeg("", "");
  auto spawned = AudioPipeline::spawn();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), Error{Error::Other{"zarvo-sck-audio missing (rebuild the Mac app)"}});
  EXPECT_EQ(to_string(spawned.error()), "zarvo-sck-audio missing (rebuild the Mac app)");
  EXPECT_FALSE(fs::exists(dir_ / "args.log")) << "no encode was started";
}

TEST_F(AudioPipelineTest, NoFfmpeg) {
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  auto spawned = AudioPipeline::spawn();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), Error{Error::FfmpegNotFound{}});
}

// A child that cannot be started: the helper, or ffmpeg itself (one process
// each, since ffmpeg's location is fixed once per process).
class UnstartableChildTest : public AudioPipelineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnstartableChildTest, IsAnIoError) {
  write_file(dir_ / "not-a-program", "plain text\n");  // a regular file without execute permission
  if (std::string(GetParam()) == "helper") {
    ::setenv("ZARVO_SCK_AUDIO", (dir_ / "not-a-program").c_str(), 1);
    stand_in_ffmpeg("", "");
  } else {
    ::setenv("ZARVO_AUDIO", ":0", 1);
    ::setenv("ZARVO_FFMPEG", (dir_ / "not-a-program").c_str(), 1);
  }
  auto spawned = AudioPipeline::spawn();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(to_string(spawned.error()), "io: Permission denied");
  EXPECT_FALSE(fs::exists(dir_ / "args.log")) << "no encode was started";
}

INSTANTIATE_TEST_SUITE_P(Children, UnstartableChildTest, ::testing::Values("helper", "ffmpeg"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
