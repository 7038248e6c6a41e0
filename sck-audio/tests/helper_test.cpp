// zarvo-sck-audio as a program, against a private PulseAudio server: what it
// writes, how it ends, and what it leaves in the server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tool_support.hpp"
#include "zarvo_core/process.hpp"
#include "zarvo_test/proc.hpp"
#include "zarvo_test/pulse_server.hpp"

namespace {

namespace process = zarvo_core::process;
using namespace std::chrono_literals;
using zarvo_test::PulseServer;

// 48000 frames × 2 channels × 2 bytes = 192000 bytes per second.
constexpr std::size_t BYTES_PER_SECOND = 48000 * 4;

// Waits at most `limit` for the child to end (its pidfd turns readable then)
// and collects its status; none while it still runs.
std::optional<process::ExitStatus> ended_within(process::Child& child, std::chrono::milliseconds limit) {
  // A pidfd turns readable when the process ends, which lets poll wait with a time limit where
  // wait would block. The child is not reaped until `wait` below.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd < 0) {
    ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    return std::nullopt;
  }
  pollfd p{pidfd, POLLIN, 0};
  int ready;
  do {
    // A signal restarts the poll with the full limit.
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  // On a timeout or a poll error the child is left running and unreaped.
  if (ready <= 0) return std::nullopt;
  auto status = child.wait();
  EXPECT_TRUE(status.has_value());
  return status ? std::optional(*status) : std::nullopt;
}

// Whether `done` comes true within 20 s, looking every 20 ms.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Every thread of the process sleeps, and none of them in a write to a pipe.
bool all_threads_idle(pid_t pid) {
  namespace proc = zarvo_test::proc;
  // The entries of /proc/PID/task, one per thread; an unreadable list or stat counts as not idle.
  const auto tasks = proc::entries(pid, "task");
  if (!tasks) return false;
  return std::all_of(tasks->begin(), tasks->end(), [pid](const std::string& task) {
    const auto stat = proc::stat(pid, "task/" + task + "/stat");
    const auto wchan = proc::read(pid, "task/" + task + "/wchan");
    // 'S' is an interruptible sleep; a thread blocked for room in a pipe is asleep too, so its
    // wait channel is checked as well.
    return stat && wchan && stat->state == 'S' && *wchan != "pipe_write";
  });
}

// The helper running with a reader thread that collects its standard output.
class Helper {
 public:
  // If spawning fails, `child_` stays empty and no reader starts, so `pid` gives -1 and `finish`
  // returns the placeholder status.
  explicit Helper(std::vector<std::string> env) {
    process::Command cmd;
    cmd.program = ZARVO_SCK_AUDIO_EXE;
    cmd.env = std::move(env);
    cmd.in = process::Stdio::null();
    cmd.out = process::Stdio::piped();
    cmd.err = process::Stdio::piped();
    auto child = process::Child::spawn(std::move(cmd));
    if (!child) {
      ADD_FAILURE() << process::to_string(child.error());
      return;
    }
    child_.emplace(std::move(*child));
    err_ = child_->take_stderr();
    // The thread owns the read end of standard output. It stops at end of file, which comes only
    // once the helper's write end is closed, or on an error.
    reader_ = std::thread([this, fd = child_->take_stdout()] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // `bytes` and `finish` read `out_` from the test thread.
        std::lock_guard lock(mu_);
        out_.append(buf, std::size_t(n));
      }
    });
  }
  ~Helper() {
    // The join must come after this: while the helper lives, its pipe stays open and the reader
    // would never see end of file.
    child_.reset();  // kills a helper that still runs
    if (reader_.joinable()) reader_.join();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  process::Child& child() { return *child_; }

  std::size_t bytes() {
    std::lock_guard lock(mu_);
    return out_.size();
  }
  // Whether standard output reached n bytes (within a generous bound, so a
  // helper that writes nothing fails instead of hanging).
  bool wait_for_bytes(std::size_t n) {
    // Polls every 5 ms; 48000 frames per second make 4 bytes arrive well within that.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (bytes() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  struct Ended {
    process::ExitStatus status;
    std::string out;
    std::string err;
  };
  // Waits for the helper to end and for its streams to close.
  Ended finish() {
    // Kept as the result when no helper was started.
    Ended e{process::ExitStatus::exited(-1), {}, {}};
    if (!child_) return e;
    // The wait comes before the join, for the same reason as in the destructor.
    auto st = child_->wait();
    EXPECT_TRUE(st.has_value());
    if (st) e.status = *st;
    if (reader_.joinable()) reader_.join();
    // Read after the exit, so the whole of standard error is there.
    e.err = process::read_to_end(err_.get());
    std::lock_guard lock(mu_);
    e.out = out_;
    return e;
  }

 private:
  std::optional<process::Child> child_;
  process::UniqueFd err_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

// The helper gives its aggregate device a UID with this prefix; in the server it shows as a source
// of that name.
std::vector<std::string> tap_sources(const PulseServer& pulse) {
  std::vector<std::string> out;
  for (auto& name : pulse.source_names())
    if (name.starts_with("app.zarvo.tap.")) out.push_back(name);
  return out;
}

// Frames are 4 bytes, left first: `which` 0 starts at byte 0 and 1 at byte 2. Bytes 0x34, 0x12
// give 0x1234. A partial frame at the end is dropped.
std::vector<std::int16_t> channel(const std::string& pcm, int which) {
  std::vector<std::int16_t> s;
  for (std::size_t i = 2 * std::size_t(which); i + 1 < pcm.size(); i += 4) {
    auto lo = std::uint8_t(pcm[i]), hi = std::uint8_t(pcm[i + 1]);
    s.push_back(std::int16_t(std::uint16_t(lo | (hi << 8))));
  }
  return s;
}

class HelperTest : public ::testing::Test {
 protected:
  // The server goes first, so that no process started for the test is still running when the check
  // runs.
  void TearDown() override {
    pulse.reset();
    zarvo_test::expect_no_child_processes();
  }
  PulseServer& start_pulse(PulseServer::Options options = {}) {
    pulse.emplace(options);
    EXPECT_TRUE(pulse->running());
    return *pulse;
  }
  std::optional<PulseServer> pulse;
};

TEST_F(HelperTest, WritesTheToneThatIsPlayed) {
  PulseServer& server = start_pulse();
  ASSERT_TRUE(server.running());
  std::optional<Helper> helper(std::in_place, server.client_env());
  // A tenth of a second (19200 bytes) proves the recording runs before the tone starts.
  ASSERT_TRUE(helper->wait_for_bytes(BYTES_PER_SECOND / 10)) << "no PCM before the tone";

  auto player = server.play_tone(1000, 1.0);
  ASSERT_TRUE(player);
  auto played = player->wait();
  ASSERT_TRUE(played && played->success());
  // Half a second more after the player ended lets the tone's tail come through.
  ASSERT_TRUE(helper->wait_for_bytes(helper->bytes() + BYTES_PER_SECOND / 2));

  ::kill(helper->pid(), SIGTERM);
  Helper::Ended ended = helper->finish();
  helper.reset();
  EXPECT_EQ(ended.status, process::ExitStatus::exited(0)) << process::to_string(ended.status);
  EXPECT_EQ(ended.err, "");
  ASSERT_EQ(ended.out.size() % 4, 0u) << "whole frames only";

  const auto left = channel(ended.out, 0);
  const auto right = channel(ended.out, 1);
  // Above 1000 out of 32767 counts as tone rather than near-silence.
  auto loud = [](std::int16_t v) { return std::abs(int(v)) > 1000; };
  const auto first = std::find_if(left.begin(), left.end(), loud);
  ASSERT_NE(first, left.end()) << "only silence on standard output";
  // base() of the reverse iterator points one past the last loud sample, so end − begin counts
  // from the first loud sample to the last.
  const auto last = std::find_if(left.rbegin(), left.rend(), loud).base();
  const auto begin = std::size_t(first - left.begin()), end = std::size_t(last - left.begin());
  // 48000 samples give 1.0 s.
  const double seconds = double(end - begin) / 48000.0;
  EXPECT_NEAR(seconds, 1.0, 0.2);

  int crossings = 0;
  int peak = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    // A sine changes sign twice per period: 1000 Hz over 1 s gives about 2000 changes, halved and
    // divided by the seconds to get back 1000.
    crossings += (left[i - 1] < 0) != (left[i] < 0);
    peak = std::max(peak, std::abs(int(left[i])));
    // The tone is played the same on both sides, so the two channels differ by rounding at most.
    ASSERT_NEAR(left[i], right[i], 2) << "frame " << i;
  }
  EXPECT_NEAR(crossings / 2.0 / seconds, 1000.0, 15.0);
  // 32767 / 8 ≈ 4096.
  EXPECT_NEAR(peak, 32767 / 8, 400) << "the tone's amplitude is 1/8 of full scale";
}

class HelperSignalTest : public HelperTest, public ::testing::WithParamInterface<int> {};

TEST_P(HelperSignalTest, SignalRemovesWhatItCreatedAndExitsZero) {
  PulseServer& server = start_pulse();
  ASSERT_TRUE(server.running());
  Helper helper(server.client_env());
  // One frame means the aggregate exists and records.
  ASSERT_TRUE(helper.wait_for_bytes(4));
  EXPECT_EQ(tap_sources(server).size(), 1u);

  ::kill(helper.pid(), GetParam());
  Helper::Ended ended = helper.finish();
  EXPECT_EQ(ended.status, process::ExitStatus::exited(0)) << process::to_string(ended.status);
  EXPECT_EQ(ended.err, "");
  EXPECT_EQ(tap_sources(server), std::vector<std::string>{});
  // No recording stream is left attached to the server.
  EXPECT_TRUE(server.pactl({"list", "short", "source-outputs"}).empty()) << "the recording stream is gone";
}

INSTANTIATE_TEST_SUITE_P(Signals, HelperSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

// The helper started with its standard output on a pipe that the test holds.
struct Piped {
  process::Child child;
  process::UniqueFd out;
};
// `prefix` runs a starter before the helper: its first word becomes the program, and the helper's
// path becomes the last argument.
std::optional<Piped> start_piped(const PulseServer& server, std::vector<std::string> prefix = {}) {
  process::Command cmd;
  prefix.push_back(ZARVO_SCK_AUDIO_EXE);
  cmd.program = prefix.front();
  cmd.args.assign(prefix.begin() + 1, prefix.end());
  cmd.env = server.client_env();
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::piped();
  cmd.err = process::Stdio::null();
  auto child = process::Child::spawn(std::move(cmd));
  if (!child) {
    ADD_FAILURE() << process::to_string(child.error());
    return std::nullopt;
  }
  process::UniqueFd out = child->take_stdout();
  char b[4];
  // Blocks until the helper writes, so the test goes on only with a helper that is already
  // recording.
  if (::read(out.get(), b, sizeof b) != 4) ADD_FAILURE() << "no PCM";
  return Piped{std::move(*child), std::move(out)};
}

// However it was started, a helper whose reader goes away ends by SIGPIPE.
struct StarterCase {
  const char* name;
  std::vector<std::string> prefix;
};
void PrintTo(const StarterCase& c, std::ostream* os) { *os << c.name; }
class HelperReaderTest : public HelperTest, public ::testing::WithParamInterface<StarterCase> {};

TEST_P(HelperReaderTest, ClosedStandardOutputEndsItByBrokenPipe) {
  PulseServer& server = start_pulse();
  ASSERT_TRUE(server.running());
  auto helper = start_piped(server, GetParam().prefix);
  ASSERT_TRUE(helper);
  // The test held the only read end, so the pipe now has no reader.
  helper->out.reset();
  auto status = ended_within(helper->child, 2s);
  ASSERT_TRUE(status) << "still running 2 s after its reader went away";
  // Ending by the signal, not by exit status 1 from `die`.
  EXPECT_EQ(*status, process::ExitStatus::signaled(SIGPIPE)) << process::to_string(*status);
}

INSTANTIATE_TEST_SUITE_P(
    Starters, HelperReaderTest,
    ::testing::Values(StarterCase{"directly", {}},
                      // An ignored SIGPIPE carries over through exec; the helper restores its default.
                      StarterCase{"with_SIGPIPE_ignored", {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\""}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HelperTest, ClosedStandardOutputEndsItWhileNothingIsWritten) {
  PulseServer& server = start_pulse();
  ASSERT_TRUE(server.running());
  auto helper = start_piped(server);
  ASSERT_TRUE(helper);
  // A pipe that holds seconds of sound, so that no write of the helper waits
  // for room in it; then a frozen server, so that nothing more is recorded.
  ASSERT_GT(::fcntl(helper->out.get(), F_SETPIPE_SZ, 1 << 20), 0) << std::strerror(errno);
  server.suspend();
  int last = -1;
  // Settled means the queued bytes did not change between two looks 20 ms apart and every thread
  // sleeps outside pipe_write.
  ASSERT_TRUE(eventually([&] {
    int queued = 0;
    ::ioctl(helper->out.get(), FIONREAD, &queued);
    const bool settled = queued == last && all_threads_idle(helper->child.pid());
    last = queued;
    return settled;
  })) << "the helper kept writing with its server frozen";

  // Nothing is being written now, so only the main loop's watch on standard output can notice the
  // reader going.
  helper->out.reset();
  auto status = ended_within(helper->child, 2s);
  // Resumed only after the wait, so the helper had to end without any new write.
  server.resume();
  ASSERT_TRUE(status) << "still running 2 s after its reader went away";
  EXPECT_EQ(*status, process::ExitStatus::signaled(SIGPIPE)) << process::to_string(*status);
}

// When its recording fails, the helper ends with status 1 and one line, even
// while its reader stays: nothing more would ever be written.
struct FailureCase {
  const char* name;
  std::function<void(PulseServer&)> fail;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
class HelperStreamFailureTest : public HelperTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HelperStreamFailureTest, EndsItWithStatusOneAndOneLine) {
  PulseServer& server = start_pulse();
  ASSERT_TRUE(server.running());
  Helper helper(server.client_env());
  ASSERT_TRUE(helper.wait_for_bytes(4));
  GetParam().fail(server);
  // Only the device-alive listener ends it here: the reader stays open.
  auto status = ended_within(helper.child(), 2s);
  ASSERT_TRUE(status) << "still running 2 s after its recording failed";
  Helper::Ended ended = helper.finish();
  EXPECT_EQ(ended.status, process::ExitStatus::exited(1)) << process::to_string(ended.status);
  EXPECT_EQ(ended.err, "catap: device is no longer alive\n");
  // The reader still collected only whole frames before the failure.
  EXPECT_EQ(ended.out.size() % 4, 0u) << "whole frames only";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HelperStreamFailureTest,
    ::testing::Values(FailureCase{"server_stopped", [](PulseServer& s) { s.stop(); }},
                      FailureCase{"output_device_removed",
                                  [](PulseServer& s) { s.pactl({"unload-module", "module-null-sink"}); }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HelperTest, DeviceOfAKilledHelperIsRemovedByTheNextStart) {
  PulseServer& server = start_pulse();
  ASSERT_TRUE(server.running());
  std::vector<std::string> first;
  {
    Helper killed(server.client_env());
    ASSERT_TRUE(killed.wait_for_bytes(4));
    ::kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.finish().status, process::ExitStatus::signaled(SIGKILL));
    first = tap_sources(server);
    ASSERT_EQ(first.size(), 1u) << "SIGKILL leaves no time to clean up";
  }
  Helper next(server.client_env());
  ASSERT_TRUE(next.wait_for_bytes(4));
  auto now = tap_sources(server);
  ASSERT_EQ(now.size(), 1u);
  // Each start makes a fresh UUID. A different single name therefore means the killed helper's
  // aggregate was removed, not reused.
  EXPECT_NE(now[0], first[0]);
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.finish().status, process::ExitStatus::exited(0));
  EXPECT_EQ(tap_sources(server), std::vector<std::string>{});
}

// Start-up failures: one line on standard error, status 1, no PCM.
TEST_F(HelperTest, NoReachableServerMeansNoDefaultOutput) {
  // The runtime paths point into an empty folder and PULSE_SERVER names a socket that does not
  // exist, so no server can be reached.
  zarvo_media::testing::TempDir empty;
  const std::string dir = empty.path().string();
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir,
                               "PULSE_RUNTIME_PATH=" + dir + "/runtime", "PULSE_SERVER=unix:" + dir + "/none"};
  Helper helper(env);
  Helper::Ended ended = helper.finish();
  EXPECT_EQ(ended.status, process::ExitStatus::exited(1));
  EXPECT_EQ(ended.err, "catap: no default output\n");
  EXPECT_EQ(ended.out, "");
}

TEST_F(HelperTest, ServerWithoutOutputDeviceMeansNoOutputUid) {
  // Without the null sink the server has no output device.
  PulseServer& server = start_pulse({.null_sink = false});
  ASSERT_TRUE(server.running());
  Helper helper(server.client_env());
  Helper::Ended ended = helper.finish();
  EXPECT_EQ(ended.status, process::ExitStatus::exited(1));
  EXPECT_EQ(ended.err, "catap: no output uid\n");
  EXPECT_EQ(ended.out, "");
  // The aggregate is made only after the output UID is found, so no source with the prefix exists.
  EXPECT_EQ(tap_sources(server), std::vector<std::string>{});
}

}  // namespace
