// The audio pipeline's pure parts: the choice of the source from a device
// listing, and where the helper program is found.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tool_support.hpp"
#include "zarvo_media/audio/pipeline.hpp"
#include "zarvo_media/encode/pipeline.hpp"

namespace {

using zarvo_media::audio::AudioSource;
using zarvo_media::audio::choose_source;
using zarvo_media::audio::locate_helper;
namespace fs = std::filesystem;

// ffmpeg's AVFoundation listing as it prints it on standard error.
std::string listing(const std::string& video, const std::string& audio) {
  // Every line, headers included, gets the same log prefix, as in real output. The video section
  // comes first, then the audio section, then a closing error line that is not a device.
  const std::string tag = "[AVFoundation indev @ 0x7fa1c8d04a80] ";
  return tag + "AVFoundation video devices:\n" + video + tag + "AVFoundation audio devices:\n" + audio +
         "[in#0 @ 0x7fa1c8d04480] Error opening input: Input/output error\n";
}
// Builds one device line: the prefix, then the bracketed index and name. For example, device(4, X)
// yields the prefix followed by "[4] X" and a newline.
std::string device(int index, const std::string& name) {
  return "[AVFoundation indev @ 0x7fa1c8d04a80] [" + std::to_string(index) + "] " + name + "\n";
}

// One row of the table. `name` becomes the generated test name, `zarvo_audio` is the override text
// (nullopt when unset), `listing` is the captured output and `expected` is the source that must
// come out.
struct SourceCase {
  const char* name;
  std::optional<std::string> zarvo_audio;
  std::string listing;
  AudioSource expected;
};

class ChooseSourceTest : public ::testing::TestWithParam<SourceCase> {};

// The comparison goes through AudioSource's operator==, so both the input text and the format must
// match.
TEST_P(ChooseSourceTest, PicksTheInput) {
  EXPECT_EQ(choose_source(GetParam().zarvo_audio, GetParam().listing), GetParam().expected);
}

// The video devices shared by most rows. Index 1 is a screen, so a video index must never be taken
// as an audio one.
const std::string SCREENS = device(0, "FaceTime HD Camera") + device(1, "Capture screen 0");
// The fallback when no override is given and no matching audio device is listed. It carries format
// "s16le", while an override of "sck" keeps "avfoundation".
const AudioSource SCK{"sck", "s16le"};

// The rows fix the rules: the name match ignores case and the first matching audio device wins.
// Only the audio section is searched, and it ends at a video header. Lines without a bracketed
// index are skipped, and an empty listing falls back to SCK. Override text is used verbatim with
// format avfoundation. The lambda turns each row's name into its test name, so names must stay
// unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Listings, ChooseSourceTest,
    ::testing::Values(
        SourceCase{"blackhole_in_any_case", std::nullopt,
                   listing(SCREENS, device(0, "MacBook Pro Microphone") + device(1, "bLaCkHoLe 2ch")),
                   {":1", "avfoundation"}},
        SourceCase{"loopback", std::nullopt, listing(SCREENS, device(4, "Loopback Audio")), {":4", "avfoundation"}},
        SourceCase{"soundflower", std::nullopt, listing(SCREENS, device(2, "Soundflower (64ch)")),
                   {":2", "avfoundation"}},
        SourceCase{"multi_output", std::nullopt, listing(SCREENS, device(3, "Multi-Output Device")),
                   {":3", "avfoundation"}},
        SourceCase{"first_loopback_device_wins", std::nullopt,
                   listing(SCREENS, device(2, "BlackHole 16ch") + device(3, "Loopback Audio")),
                   {":2", "avfoundation"}},
        SourceCase{"loopback_word_in_the_video_section_is_not_taken", std::nullopt,
                   listing(device(0, "Loopback Video") + SCREENS, device(0, "MacBook Pro Microphone")), SCK},
        SourceCase{"audio_section_ends_at_the_video_section", std::nullopt,
                   "[x] AVFoundation audio devices:\n[x] [0] Mic\n[x] AVFoundation video devices:\n[x] [5] "
                   "Loopback Camera\n",
                   SCK},
        SourceCase{"audio_line_without_an_index_is_skipped", std::nullopt,
                   listing(SCREENS, "[AVFoundation indev @ 0x1] loopback driver missing\n" + device(6, "BlackHole")),
                   {":6", "avfoundation"}},
        SourceCase{"no_loopback_device", std::nullopt, listing(SCREENS, device(0, "MacBook Pro Microphone")), SCK},
        SourceCase{"no_listing_at_all", std::nullopt, "", SCK},
        SourceCase{"zarvo_audio_wins_over_a_loopback_device", ":7",
                   listing(SCREENS, device(1, "BlackHole 2ch")), {":7", "avfoundation"}},
        SourceCase{"zarvo_audio_any_text", "USB Audio Interface", "", {"USB Audio Interface", "avfoundation"}},
        SourceCase{"zarvo_audio_sck_is_still_an_avfoundation_input", "sck", "", {"sck", "avfoundation"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The places the helper is looked for, in order.
class LocateHelperTest : public ::testing::Test {
 protected:
  // Builds the tree the cases search: an executable env-helper, a directory env-dir, a
  // non-executable helper in app, an empty empty-app, a non-executable copy in path1 and an
  // executable one in path2. PATH then becomes path1:path2, so a search must step past path1's
  // copy.
  void SetUp() override {
    const char* path = ::getenv("PATH");
    // Records whether PATH existed at all, not only its value, so TearDown can tell a missing PATH
    // from an empty one.
    saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
    using zarvo_media::testing::write_file;
    write_file(dir_ / "env-helper", "#!/bin/sh\n", true);
    fs::create_directories(dir_ / "env-dir");
    write_file(dir_ / "app/zarvo-sck-audio", "not even executable\n");
    fs::create_directories(dir_ / "empty-app");
    write_file(dir_ / "path1/zarvo-sck-audio", "not executable\n");
    write_file(dir_ / "path2/zarvo-sck-audio", "#!/bin/sh\n", true);
    ::setenv("PATH", ((dir_ / "path1").string() + ":" + (dir_ / "path2").string()).c_str(), 1);
  }
  void TearDown() override {
    // Puts back the PATH captured in SetUp, since both SetUp and the test body rewrite it.
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
  }
  // Returns an absolute path string under the temporary root, the same form locate_helper is
  // expected to return.
  std::string at(const std::string& p) const { return (dir_ / p).string(); }

  // Root of the fixture tree; every path in the cases is built from it.
  zarvo_media::testing::TempDir dir_;
  // nullopt means PATH was unset when SetUp ran.
  std::optional<std::string> saved_path_;
};

TEST_F(LocateHelperTest, TakesTheFirstPlaceThatHoldsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<fs::path> exe_dir;
    std::optional<std::string> expected;
  };
  // The rows give the search order. The variable counts only when it names a regular file. Next
  // comes the helper beside the executable, whose exec bit is not checked. Last comes each PATH
  // entry in turn, skipping copies that may not be run.
  const Case cases[] = {
      {"variable naming a file wins", at("env-helper"), dir_ / "app", at("env-helper")},
      {"variable naming a directory is passed over", at("env-dir"), dir_ / "app", at("app/zarvo-sck-audio")},
      {"variable naming nothing is passed over", at("missing"), dir_ / "app", at("app/zarvo-sck-audio")},
      {"beside the executable, executable or not", std::nullopt, dir_ / "app", at("app/zarvo-sck-audio")},
      {"PATH, skipping a file that may not be run", std::nullopt, dir_ / "empty-app", at("path2/zarvo-sck-audio")},
      {"PATH without the executable's directory", std::nullopt, std::nullopt, at("path2/zarvo-sck-audio")},
  };
  // Streaming c.name labels a failing row, since all rows share one test.
  for (const Case& c : cases) EXPECT_EQ(locate_helper(c.env, c.exe_dir), c.expected) << c.name;

  ::setenv("PATH", at("path1").c_str(), 1);
  // PATH now holds only path1, whose copy is not executable, and empty-app holds nothing, so no
  // place qualifies.
  EXPECT_EQ(locate_helper(std::nullopt, dir_ / "empty-app"), std::nullopt) << "found nowhere";
}

}  // namespace
