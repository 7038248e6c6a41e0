/*
 * Checks the text of log records, the default level, one logger per target, and per-target levels
 * taken from SPDLOG_LEVEL. The fixture points log output at a string stream through set_sinks in
 * SetUp and puts a standard-error sink back in TearDown, so each test reads exactly what it logged
 * and later tests write to standard error again.
 */
#include "zarvo_core/log.hpp"

#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink writes into out_, which is declared first and so outlives sink_.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    zarvo_core::log::set_sinks({sink_});
  }
  void TearDown() override {
    zarvo_core::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }
  std::ostringstream out_;
  spdlog::sink_ptr sink_;
};

TEST_F(LogTest, RecordLineHasUtcTimeLevelTargetAndMessage) {
  struct Case {
    spdlog::level::level_enum level;
    std::string shown;
  };
  // Level names are padded to five characters; err is shown as ERROR.
  const Case cases[] = {{spdlog::level::info, "INFO "},
                        {spdlog::level::warn, "WARN "},
                        {spdlog::level::err, "ERROR"}};
  auto logger = zarvo_core::log::get("zarvo_media::encode");
  for (const auto& c : cases) {
    // Cleared for each case so regex_match sees one line only.
    out_.str("");
    logger->log(c.level, "encode started {} {}", "x264", 42);
    const std::regex line{R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )" + c.shown +
                          R"( zarvo_media::encode\] encode started x264 42\n$)"};
    EXPECT_TRUE(std::regex_match(out_.str(), line)) << out_.str();
  }
}

TEST_F(LogTest, DefaultLevelIsInfo) {
  auto logger = zarvo_core::log::get("zarvo::ui");
  logger->debug("hidden");
  logger->trace("hidden");
  EXPECT_EQ(out_.str(), "");
  logger->info("shown");
  EXPECT_NE(out_.str().find("shown"), std::string::npos);
}

TEST_F(LogTest, SameTargetGivesSameLogger) {
  // get returns the same logger object for a target and a different one for another target.
  EXPECT_EQ(zarvo_core::log::get("zarvo_signal"), zarvo_core::log::get("zarvo_signal"));
  EXPECT_NE(zarvo_core::log::get("zarvo_signal"), zarvo_core::log::get("zarvo::update"));
}

}  // namespace

namespace {

// SPDLOG_LEVEL is read once, when the first logger is made, so this check runs
// in a fresh child process of its own.
TEST(LogLevelFromEnvironment, DirectivesSetLevelsPerTarget) {
  // In the threadsafe style the child runs the test binary afresh, so no logger exists yet when
  // SPDLOG_LEVEL is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The directive sets warn for all targets and debug for zarvo_signal alone; _Exit reports the
  // three checks through the exit code without running any cleanup.
  EXPECT_EXIT(
      {
        setenv("SPDLOG_LEVEL", "warn,zarvo_signal=debug", 1);
        std::ostringstream out;
        zarvo_core::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_st>(out)});
        zarvo_core::log::get("zarvo_signal")->debug("signal-debug");
        zarvo_core::log::get("zarvo::ui")->info("ui-info");
        zarvo_core::log::get("zarvo::ui")->warn("ui-warn");
        const auto text = out.str();
        const bool ok = text.find("signal-debug") != std::string::npos &&
                        text.find("ui-info") == std::string::npos &&
                        text.find("ui-warn") != std::string::npos;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
