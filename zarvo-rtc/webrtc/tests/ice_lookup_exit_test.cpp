// A host name's lookup still pending when the program ends: the program ends
// cleanly, writing nothing on its standard error (no sanitizer report, no
// log line), whether the name then resolves or not.
//
// Each case is a child: this same program started with --lookup-past-exit,
// so that its exit is a program's end. It runs in the namespaces the test's
// main made (name_server.hpp). The order is fixed, never hoped for: the
// child's main starts the lookup, waits until the stand-in name server holds
// its query, and returns. An exit handler registered before the child makes
// anything else runs after all of that has been destroyed: it releases the
// name, then waits until the lookup's thread has run everything it runs
// after the answer. Whatever that thread touches of the program's statics
// (the logger, the object its callback uses) is gone by then. That object
// marks its own end, and the exit handler reads what the callback found, so
// a call into it after it went fails the case in every build, not only where
// a sanitizer watches the memory.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ice_servers.hpp"
#include "name_server.hpp"
#include "zarvo_core/log.hpp"
#include "zarvo_core/process.hpp"

extern char** environ;

namespace zarvo_rtc::webrtc {
namespace {

using namespace std::chrono_literals;
namespace process = zarvo_core::process;

constexpr const char* CHILD_FLAG = "--lookup-past-exit";
constexpr const char* HELD = "held.zarvo.test";

std::string g_no_own_namespaces;

// ---- the child ----------------------------------------------------------------

// Made by the child's main and never destroyed: the exit handler uses them.
testing::NameServer* g_names = nullptr;
std::counting_semaphore<>* g_lookup_ended = nullptr;
bool g_resolves = false;

// Set when the callback's listener has been destroyed, and when the callback
// found it so. Trivially destroyed: they outlive every static that is not.
std::atomic<bool> g_listener_gone{false};
std::atomic<bool> g_called_after_listener{false};

// What the answer's callback uses: an object with storage of its own, made
// by the child's main as a static and destroyed when the statics go.
struct Listener {
  std::vector<int> heard;
  ~Listener() { g_listener_gone = true; }
};

void answer_then_wait_for_the_lookup() {
  g_names->release(HELD, g_resolves);
  if (!g_lookup_ended->try_acquire_for(30s)) std::fputs("the lookup's thread did not end\n", stderr);
  if (g_called_after_listener) std::fputs("the lookup called back after its listener was destroyed\n", stderr);
  delete g_names;
}

int lookup_past_exit(bool resolves) {
  g_resolves = resolves;
  g_names = new testing::NameServer;
  if (!g_names->ok()) {
    std::fputs("the stand-in name server cannot take 127.0.0.1:53\n", stderr);
    return 1;
  }
  g_lookup_ended = new std::counting_semaphore<>(0);
  // Registered before the logger and everything below are made, so it runs
  // after they are destroyed.
  std::atexit(answer_then_wait_for_the_lookup);
  // What a program has made by the time it looks names up: its logger.
  zarvo_core::log::get("zarvo_rtc::peer");
  // Made before the lookup starts: it goes after the end watch.
  static Listener listener;
  listener.heard.reserve(1);
  detail::replace_lookup_start([](std::function<void()> run) {
    std::thread([run = std::move(run)]() mutable {
      run();
      run = nullptr;
      g_lookup_ended->release();
    }).detach();
  });
  detail::address_of(HELD, [] {
    // Once the listener is gone, the call is only noted: touching it would
    // write into freed memory, which the default build does not see.
    if (g_listener_gone) {
      g_called_after_listener = true;
      return;
    }
    listener.heard.push_back(1);
  });
  if (!g_names->asked(HELD)) {
    std::fputs("the name was never asked for\n", stderr);
    return 1;
  }
  return 0;
}

// ---- the test -----------------------------------------------------------------

struct Ended {
  process::ExitStatus status;
  std::string err;
};

// Runs the child with debug logging (a line it logged would show); none when
// it has not ended within a minute (it is killed then).
std::optional<Ended> run_child(bool resolves) {
  std::vector<std::string> env{"SPDLOG_LEVEL=debug"};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("SPDLOG_LEVEL=")) env.emplace_back(*e);
  }
  process::Command cmd{.program = "/proc/self/exe", .args = {CHILD_FLAG, resolves ? "resolves" : "missing"}, .env = env};
  cmd.err = process::Stdio::piped();
  auto child = process::Child::spawn(std::move(cmd));
  if (!child) {
    ADD_FAILURE() << to_string(child.error());
    return std::nullopt;
  }
  const process::UniqueFd err = child->take_stderr();
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{err.get(), POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(err.get(), buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  auto status = child->wait();
  if (!status) {
    ADD_FAILURE() << to_string(status.error());
    return std::nullopt;
  }
  return Ended{*status, std::move(text)};
}

TEST(IceLookupPastExit, TheProgramEndsSilentlyWhateverTheAnswer) {
  if (!g_no_own_namespaces.empty()) GTEST_SKIP() << g_no_own_namespaces;
  for (const bool resolves : {true, false}) {
    SCOPED_TRACE(resolves ? "the name resolves" : "no such name");
    const auto ended = run_child(resolves);
    ASSERT_TRUE(ended) << "the child did not end within a minute";
    EXPECT_TRUE(ended->status.success()) << to_string(ended->status);
    EXPECT_TRUE(ended->err.empty()) << "its standard error:\n" << ended->err;
  }
}

}  // namespace
}  // namespace zarvo_rtc::webrtc

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], zarvo_rtc::webrtc::CHILD_FLAG) == 0) {
    return zarvo_rtc::webrtc::lookup_past_exit(std::strcmp(argv[2], "resolves") == 0);
  }
  ::testing::InitGoogleTest(&argc, argv);
  zarvo_rtc::webrtc::g_no_own_namespaces = zarvo_rtc::webrtc::testing::own_namespaces();
  return RUN_ALL_TESTS();
}
