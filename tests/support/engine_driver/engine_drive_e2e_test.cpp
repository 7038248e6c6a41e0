// zarvo-engine-drive as a person uses it: against zarvo-signal-dev on
// loopback, watched by headless Chromium on the service's watch page, through
// a restart of the service, stopped by the end of its input.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chromium_viewer.hpp"
#include "gst_receiver.hpp"
#include "zarvo_core/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace process = zarvo_core::process;
using zarvo_rtc::webrtc::testing::ChromiumViewer;
using zarvo_rtc::webrtc::testing::eventually;

// Sets only the program and its arguments. Callers fill in stdio and the environment where they
// need them.
process::Command command(std::string program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

// A child whose standard output is read line by line on a thread of its own.
class LineReader {
 public:
  // The thread reads until read returns 0 or fails. A partial line waits in pending until its
  // newline arrives, and it is dropped if the stream ends first. For example, chunks "ab\ncd" then
  // "e\n" give "ab" and then "cde". Each whole line is added under the mutex, so lines() never
  // sees half of one.
  explicit LineReader(process::UniqueFd out) : fd_(std::move(out)) {
    thread_ = std::thread([this] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, end));
          pending.erase(0, end + 1);
        }
      }
      std::lock_guard lock(mutex_);
      closed_ = true;
    });
  }
  // join blocks until the reading thread ends, which means until the writing end of the pipe is
  // closed.
  ~LineReader() { thread_.join(); }

  // Returns a copy, so callers can loop over the lines while the thread keeps appending.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Becomes true once the output has ended. The test treats that as the driver closing its
  // standard output.
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  process::UniqueFd fd_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// zarvo-signal-dev on 127.0.0.1 and `port` (0: any); its URL once it listens.
struct DevService {
  // Left empty when the spawn fails, and url then stays empty too.
  std::optional<process::Child> child;
  std::string url;

  // Blocks until the first newline arrives or the output ends. Reading one byte at a time stops
  // exactly at the newline. If the service exits without printing, url stays empty, which the test
  // checks.
  explicit DevService(std::uint16_t port) {
    process::Command cmd = command(ZARVO_SIGNAL_DEV, {"127.0.0.1", std::to_string(port)});
    cmd.in = process::Stdio::null();
    cmd.out = process::Stdio::piped();
    auto started = process::Child::spawn(std::move(cmd));
    if (!started) return;
    child.emplace(std::move(*started));
    // The first line is the URL; the program then prints nothing more.
    process::UniqueFd out = child->take_stdout();
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') url += c;
  }
  // Reads the digits after the last ':'. For a URL ending in ":41234", this gives 41234. stoi
  // stops at the first non-digit. It throws when there are no digits, so it needs a non-empty url.
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }
};

// The events the driver printed, parsed; lines that are not JSON fail the test.
std::vector<nlohmann::json> events(const LineReader& out) {
  // Parses every line received so far on each call, so any count made from the result covers the
  // whole output. parse with exceptions off returns a discarded value instead of throwing.
  std::vector<nlohmann::json> parsed;
  for (const auto& line : out.lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    if (!j.is_discarded()) parsed.push_back(std::move(j));
  }
  return parsed;
}

// A missing "event" or "text" reads as "". An event without text therefore never matches a
// non-empty prefix.
std::size_t count(const std::vector<nlohmann::json>& events, const std::string& name, const std::string& text = "") {
  std::size_t n = 0;
  for (const auto& e : events) {
    if (e.value("event", "") != name) continue;
    if (!text.empty() && !e.value("text", "").starts_with(text)) continue;
    ++n;
  }
  return n;
}

// A missing or non-numeric "frames" text counts as 0, since atoi returns 0 for it.
int frames_on_page(ChromiumViewer& browser) {
  const auto text = browser.text("frames");
  return text ? std::atoi(text->c_str()) : 0;
}

// Checks the driver's bad-flag path: exit status 2, nothing on stdout, and on stderr the reason
// line followed by the usage.
TEST(EngineDrive, BadFlagsExitWithTheReasonAndTheUsage) {
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"--codec", "vp8"}, "bad value `vp8` for --codec"},
      {{"--size"}, "--size needs a value"},
      {{"live"}, "unknown argument `live`"},
  };
  for (const auto& c : cases) {
    auto out = process::run_collect(command(ZARVO_ENGINE_DRIVE, c.args));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status, process::ExitStatus::exited(2)) << c.reason;
    EXPECT_TRUE(out->out.empty()) << out->out;
    EXPECT_NE(out->err.find("zarvo-engine-drive: " + c.reason + "\n"), std::string::npos) << out->err;
    EXPECT_NE(out->err.find("usage: zarvo-engine-drive"), std::string::npos) << out->err;
  }
}

// The service starts on any free port. That port is kept so the service can later come back at the
// same URL.
TEST(EngineDrive, StreamsToTheWatchPageAndComesBackAfterTheServiceRestarts) {
  DevService service(0);
  ASSERT_FALSE(service.url.empty()) << "zarvo-signal-dev did not start";
  const std::uint16_t port = service.port();

  process::Command cmd = command(ZARVO_ENGINE_DRIVE, {"--test-source", "--size", "640x360", "--fps", "15"});
  std::vector<std::string> env;
  // The driver gets this process's environment, with the test's own variables appended after it.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("ZARVO_SIGNAL_URL=" + service.url);
  env.push_back("USER=drive-test");
  env.push_back("ZARVO_NO_AUDIO=1");
  cmd.env = env;
  cmd.in = process::Stdio::piped();
  cmd.out = process::Stdio::piped();
  auto driver = process::Child::spawn(std::move(cmd));
  ASSERT_TRUE(driver.has_value());
  process::UniqueFd input = driver->take_stdin();
  LineReader out(driver->take_stdout());

  std::string room;
  // Polls until a Published line names the room. The watch page's URL is built from that room.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events(out)) {
      if (e.value("event", "") == "Published") room = e.value("room", "");
    }
    return !room.empty();
  })) << "no Published";

  ChromiumViewer browser;
  ASSERT_TRUE(browser.error().empty()) << browser.error();
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/w/" + room + "?name=chromium";
  ASSERT_TRUE(browser.open(page)) << browser.error();
  // At --fps 15, 15 frames is about one second of video reaching Chromium.
  EXPECT_TRUE(eventually([&] { return frames_on_page(browser) >= 15; }, 30s)) << "frames " << frames_on_page(browser);
  EXPECT_NE(browser.text("codec").value_or("").find("H264"), std::string::npos) << browser.text("codec").value_or("");

  // The service goes away and comes back on its port; the host returns by the back-off.
  service.child->kill();
  (void)service.child->wait();
  // The service is gone, and the driver must report that signaling is not ready. The next line
  // expects exactly one drop notice.
  ASSERT_TRUE(eventually([&] { return count(events(out), "Notice", "signaling not ready (") >= 1; }, 15s));
  EXPECT_EQ(count(events(out), "Notice", "signaling dropped; reconnecting same room"), 1u);
  // Same port, so the same URL, which is the one the driver still has in ZARVO_SIGNAL_URL.
  DevService again(port);
  ASSERT_EQ(again.url, service.url);
  // Counts are totals over the whole output, so this requires at least two "ice stun" notices
  // across both sessions.
  EXPECT_TRUE(eventually([&] { return count(events(out), "Notice", "ice stun") >= 2; }, 40s));
  // Published is still counted once after the restart, so the page built from the first room is
  // reopened below.
  EXPECT_EQ(count(events(out), "Published"), 1u);

  // The page is opened again after the restart, and it must show at least 15 frames again.
  ASSERT_TRUE(browser.open(page)) << browser.error();
  EXPECT_TRUE(eventually([&] { return frames_on_page(browser) >= 15; }, 30s)) << "frames " << frames_on_page(browser);

  // The end of its input stops the stream.
  input.reset();
  // Waiting for the end of the output first means every line, including Ended, has been read
  // before the counts below.
  ASSERT_TRUE(eventually([&] { return out.closed(); }, 20s));
  const auto status = driver->wait();
  ASSERT_TRUE(status.has_value());
  // Exit status 0 is the driver's path when Ended arrived after the stop.
  EXPECT_EQ(*status, process::ExitStatus::exited(0));
  const auto all = events(out);
  EXPECT_EQ(count(all, "Ended"), 1u);
  EXPECT_EQ(count(all, "Fault"), 0u);
}

}  // namespace
