#pragma once
// Helpers for the video pipeline tests: an Asio runtime on two threads,
// captured log records, and checks that a test leaves no ffmpeg child and no
// descriptor behind.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zarvo_core/log.hpp"
#include "zarvo_test/checks.hpp"

namespace zarvo_media::testing {

using zarvo_test::children_named;
using zarvo_test::open_descriptors;

// What the process waits in ("" once it is gone).
inline std::string wait_channel(pid_t pid) { return zarvo_test::proc::read(pid, "wchan").value_or(""); }

// Polls `done` every 20 ms for at most 20 s; whether it came true.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Every ffmpeg child has ended (its exit status may still wait to be collected).
inline bool no_running_ffmpeg() {
  for (const auto& c : children_named("ffmpeg"))
    if (c.state != 'Z') return false;
  return true;
}

struct Record {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
  friend bool operator==(const Record&, const Record&) = default;
};

inline void PrintTo(const Record& r, std::ostream* os) {
  *os << spdlog::level::to_string_view(r.level).data() << " " << r.target << ": " << r.text;
}

// An Asio runtime on two threads (the engine's runs one per core), the log
// records of the test, and the checks every test ends with: the reader tasks
// have finished, no ffmpeg child is left and no descriptor leaked.
class PipelineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime opens its reactor's descriptors on first use: do that before counting.
    boost::asio::posix::stream_descriptor(io_.get_executor());
    descriptors_ = open_descriptors();
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    zarvo_core::log::set_sinks({sink_});
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();  // every task spawned on the runtime has ended
    zarvo_core::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    EXPECT_TRUE(children_named("ffmpeg").empty()) << "an ffmpeg child is left";
    EXPECT_EQ(open_descriptors(), descriptors_) << "descriptors leaked";
  }

  // Runs a coroutine on the runtime and waits for its result.
  template <typename Awaitable>
  auto run(Awaitable a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future).get();
  }

  std::vector<Record> records(const std::string& target = "zarvo_media::encode") const {
    std::vector<Record> out;
    for (const auto& m : sink_->last_raw()) {
      if (std::string(m.logger_name.data(), m.logger_name.size()) != target) continue;
      out.push_back({m.level, target, std::string(m.payload.data(), m.payload.size())});
    }
    return out;
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread threads_[2];
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::size_t descriptors_ = 0;
};

}  // namespace zarvo_media::testing
