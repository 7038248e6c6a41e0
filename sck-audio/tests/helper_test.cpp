// zarvo-sck-audio as a program, against a private PulseAudio server: what it
// writes, how it ends, and what it leaves in the server.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tool_support.hpp"
#include "zarvo_core/process.hpp"
#include "zarvo_test/pulse_server.hpp"

namespace {

namespace process = zarvo_core::process;
using namespace std::chrono_literals;
using zarvo_test::PulseServer;

constexpr std::size_t BYTES_PER_SECOND = 48000 * 4;

// The helper running with a reader thread that collects its standard output.
class Helper {
 public:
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
    reader_ = std::thread([this, fd = child_->take_stdout()] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        out_.append(buf, std::size_t(n));
      }
    });
  }
  ~Helper() {
    child_.reset();  // kills a helper that still runs
    if (reader_.joinable()) reader_.join();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  std::size_t bytes() {
    std::lock_guard lock(mu_);
    return out_.size();
  }
  // Whether standard output reached n bytes (within a generous bound, so a
  // helper that writes nothing fails instead of hanging).
  bool wait_for_bytes(std::size_t n) {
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
    Ended e{process::ExitStatus::exited(-1), {}, {}};
    if (!child_) return e;
    auto st = child_->wait();
    EXPECT_TRUE(st.has_value());
    if (st) e.status = *st;
    if (reader_.joinable()) reader_.join();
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

std::vector<std::string> tap_sources(const PulseServer& pulse) {
  std::vector<std::string> out;
  for (auto& name : pulse.source_names())
    if (name.starts_with("app.zarvo.tap.")) out.push_back(name);
  return out;
}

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
  ASSERT_TRUE(helper->wait_for_bytes(BYTES_PER_SECOND / 10)) << "no PCM before the tone";

  auto player = server.play_tone(1000, 1.0);
  ASSERT_TRUE(player);
  auto played = player->wait();
  ASSERT_TRUE(played && played->success());
  ASSERT_TRUE(helper->wait_for_bytes(helper->bytes() + BYTES_PER_SECOND / 2));

  ::kill(helper->pid(), SIGTERM);
  Helper::Ended ended = helper->finish();
  helper.reset();
  EXPECT_EQ(ended.status, process::ExitStatus::exited(0)) << process::to_string(ended.status);
  EXPECT_EQ(ended.err, "");
  ASSERT_EQ(ended.out.size() % 4, 0u) << "whole frames only";

  const auto left = channel(ended.out, 0);
  const auto right = channel(ended.out, 1);
  auto loud = [](std::int16_t v) { return std::abs(int(v)) > 1000; };
  const auto first = std::find_if(left.begin(), left.end(), loud);
  ASSERT_NE(first, left.end()) << "only silence on standard output";
  const auto last = std::find_if(left.rbegin(), left.rend(), loud).base();
  const auto begin = std::size_t(first - left.begin()), end = std::size_t(last - left.begin());
  const double seconds = double(end - begin) / 48000.0;
  EXPECT_NEAR(seconds, 1.0, 0.2);

  int crossings = 0;
  int peak = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    crossings += (left[i - 1] < 0) != (left[i] < 0);
    peak = std::max(peak, std::abs(int(left[i])));
    ASSERT_NEAR(left[i], right[i], 2) << "frame " << i;
  }
  EXPECT_NEAR(crossings / 2.0 / seconds, 1000.0, 15.0);
  EXPECT_NEAR(peak, 32767 / 8, 400) << "the tone's amplitude is 1/8 of full scale";
}

class HelperSignalTest : public HelperTest, public ::testing::WithParamInterface<int> {};

TEST_P(HelperSignalTest, SignalRemovesWhatItCreatedAndExitsZero) {
  PulseServer& server = start_pulse();
  ASSERT_TRUE(server.running());
  Helper helper(server.client_env());
  ASSERT_TRUE(helper.wait_for_bytes(4));
  EXPECT_EQ(tap_sources(server).size(), 1u);

  ::kill(helper.pid(), GetParam());
  Helper::Ended ended = helper.finish();
  EXPECT_EQ(ended.status, process::ExitStatus::exited(0)) << process::to_string(ended.status);
  EXPECT_EQ(ended.err, "");
  EXPECT_EQ(tap_sources(server), std::vector<std::string>{});
  EXPECT_TRUE(server.pactl({"list", "short", "source-outputs"}).empty()) << "the recording stream is gone";
}

INSTANTIATE_TEST_SUITE_P(Signals, HelperSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

TEST_F(HelperTest, ClosedStandardOutputEndsItByBrokenPipe) {
  PulseServer& server = start_pulse();
  ASSERT_TRUE(server.running());
  process::Command cmd;
  cmd.program = ZARVO_SCK_AUDIO_EXE;
  cmd.env = server.client_env();
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::piped();
  cmd.err = process::Stdio::null();
  auto child = process::Child::spawn(std::move(cmd));
  ASSERT_TRUE(child);
  {
    process::UniqueFd out = child->take_stdout();
    char b[4];
    ASSERT_EQ(::read(out.get(), b, sizeof b), 4);
  }
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, process::ExitStatus::signaled(SIGPIPE)) << process::to_string(*status);
}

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
  EXPECT_NE(now[0], first[0]);
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.finish().status, process::ExitStatus::exited(0));
  EXPECT_EQ(tap_sources(server), std::vector<std::string>{});
}

// Start-up failures: one line on standard error, status 1, no PCM.
TEST_F(HelperTest, NoReachableServerMeansNoDefaultOutput) {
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
  PulseServer& server = start_pulse({.null_sink = false});
  ASSERT_TRUE(server.running());
  Helper helper(server.client_env());
  Helper::Ended ended = helper.finish();
  EXPECT_EQ(ended.status, process::ExitStatus::exited(1));
  EXPECT_EQ(ended.err, "catap: no output uid\n");
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(tap_sources(server), std::vector<std::string>{});
}

}  // namespace
