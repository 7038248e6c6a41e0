/*
 * Checks where the log file goes, how optional paths are shown, and what log_to_file does on disk
 * and on standard error. log_path takes the executable path and HOME as arguments and is tested by
 * a table of cases. The LogFile fixture gives each test a fresh folder under the temporary
 * directory and removes it afterwards; the file tests capture standard error around log_to_file
 * and the first record, so both the announcement and where records end up can be compared.
 */
#include "zarvo_core/log_file.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "zarvo_core/log.hpp"

namespace {
namespace fs = std::filesystem;
using zarvo_core::log::log_path;

TEST(LogPath, BundleHomeAndPlainFolderRules) {
  struct Case {
    const char* name;
    std::optional<fs::path> exe;
    std::optional<std::string> home;
    std::optional<fs::path> want;
  };
  // Every path component counts, the executable's own name included: a name with the lower-case
  // extension .app is a bundle, while .APP, a bare ".app" (which has no extension) and ".app.old"
  // are not. With a bundle, HOME gives the per-user log folder, an empty HOME makes that path
  // relative, and no HOME falls back to beside the executable, as without a bundle.
  const Case cases[] = {
      {"bundle with HOME", "/Applications/Zarvo.app/Contents/MacOS/Zarvo", "/Users/host",
       "/Users/host/Library/Logs/Zarvo/zarvo.log"},
      {"bundle with empty HOME", "/Applications/Zarvo.app/Contents/MacOS/Zarvo", "", "Library/Logs/Zarvo/zarvo.log"},
      {"bundle without HOME", "/Applications/Zarvo.app/Contents/MacOS/Zarvo", std::nullopt,
       "/Applications/Zarvo.app/Contents/MacOS/zarvo.log"},
      {"no bundle", "/opt/zarvo/bin/Zarvo", "/root", "/opt/zarvo/bin/zarvo.log"},
      {"upper-case extension", "/x/Zarvo.APP/Contents/MacOS/Zarvo", "/root", "/x/Zarvo.APP/Contents/MacOS/zarvo.log"},
      {"bare .app", "/x/.app/Contents/MacOS/Zarvo", "/root", "/x/.app/Contents/MacOS/zarvo.log"},
      {"extension after app", "/x/Zarvo.app.old/Zarvo", "/root", "/x/Zarvo.app.old/zarvo.log"},
      {"executable itself named .app", "/x/bin/Tool.app", "/h", "/h/Library/Logs/Zarvo/zarvo.log"},
      {"nearest bundle is enough", "/a.app/b/c/Zarvo", "/h", "/h/Library/Logs/Zarvo/zarvo.log"},
      {"executable unknown", std::nullopt, "/h", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_path(c.exe, c.home), c.want) << c.name;
  }
}

TEST(LogPath, DebugTextOfThePaths) {
  using zarvo_core::log::debug_string;
  // A path shows in quotes inside Some(...), with quotes and newlines escaped; no path shows as
  // None.
  EXPECT_EQ(debug_string(fs::path{"/opt/zarvo/Zarvo"}), R"(Some("/opt/zarvo/Zarvo"))");
  EXPECT_EQ(debug_string(fs::path{"/tmp/a \"b\"\n"}), R"(Some("/tmp/a \"b\"\n"))");
  EXPECT_EQ(debug_string(std::nullopt), "None");
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; remove_all first clears
    // anything left by an earlier run with the same id.
    dir_ = fs::temp_directory_path() / ("zarvo-log-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(LogFile, CreatesFoldersAppendsAndAnnouncesOnStandardError) {
  const fs::path path = dir_ / "Library/Logs/Zarvo/zarvo.log";
  fs::create_directories(path.parent_path());
  // Existing content shows the file is appended to, not truncated.
  std::ofstream(path) << "earlier run\n";

  testing::internal::CaptureStderr();
  ASSERT_TRUE(zarvo_core::log::log_to_file(path));
  zarvo_core::log::get("zarvo::update")->warn("manifest {}", 404);
  const std::string err = testing::internal::GetCapturedStderr();

  // Standard error holds only the announcement, so the warning record went to the file alone.
  EXPECT_EQ(err, "zarvo log " + path.string() + "\n");
  // Record layout: UTC time with milliseconds and Z, the level padded to five characters, the
  // target, then the message.
  const std::regex want{R"(earlier run\n\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z WARN  zarvo::update\] manifest 404\n)"};
  EXPECT_TRUE(std::regex_match(read(path), want)) << read(path);
}

TEST_F(LogFile, MissingFoldersAreCreated) {
  const fs::path path = dir_ / "a/b/c/zarvo.log";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(zarvo_core::log::log_to_file(path));
  (void)testing::internal::GetCapturedStderr();
  zarvo_core::log::get("zarvo")->info("hello");
  EXPECT_NE(read(path).find("INFO  zarvo] hello\n"), std::string::npos);
}

TEST_F(LogFile, UnopenableFileLeavesRecordsOnStandardErrorSilently) {
  // A regular file where a folder should be: neither the folder nor the file can be made.
  std::ofstream(dir_ / "blocker") << "x";
  const fs::path path = dir_ / "blocker/zarvo.log";

  testing::internal::CaptureStderr();
  // On failure there is no announcement and records keep going to standard error; no file is left
  // behind.
  EXPECT_FALSE(zarvo_core::log::log_to_file(path));
  zarvo_core::log::get("zarvo::ui")->error("still here");
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(err.find("zarvo log"), std::string::npos) << err;
  EXPECT_NE(err.find("ERROR zarvo::ui] still here\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
