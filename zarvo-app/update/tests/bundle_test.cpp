// Bundles on disk: where the running one is, which one an update replaces,
// finding the new one, modes, and the install with the old bundle kept aside.
#include "zarvo/update/bundle.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_support.hpp"

namespace zarvo::update {
namespace {

using namespace std::chrono_literals;
using namespace zarvo_update_test;

TEST(RunningBundle, NearestAncestorWithTheAppExtension) {
  struct Case {
    fs::path executable;
    std::optional<fs::path> want;
  };
  // The nearest ancestor wins, the extension must be exactly .app, a bare ".app" name has no
  // extension, and the path itself may be the bundle.
  const Case cases[] = {
      {"/Applications/Zarvo.app/Contents/MacOS/Zarvo", fs::path("/Applications/Zarvo.app")},
      {"/a/Outer.app/Contents/Inner.app/Contents/MacOS/Zarvo", fs::path("/a/Outer.app/Contents/Inner.app")},
      {"/opt/zarvo/bin/Zarvo", std::nullopt},
      {"/x/Zarvo.APP/Contents/MacOS/Zarvo", std::nullopt},  // the extension is compared exactly
      {"/x/.app/Contents/MacOS/Zarvo", std::nullopt},       // a leading dot starts no extension
      {"/x/a.b.app/Zarvo", fs::path("/x/a.b.app")},
      {"/x/app/Zarvo", std::nullopt},
      {"/tool.app", fs::path("/tool.app")},
  };
  for (const auto& c : cases) EXPECT_EQ(running_bundle(c.executable), c.want) << c.executable;
}

TEST(TargetBundle, TranslocatedRunsLookForTheInstalledCopy) {
  TempDir t;
  const fs::path apps = t / "Applications";
  const fs::path home = t / "home";
  const fs::path translocated = t / "private/var/folders/AppTranslocation/ABC/d/Zarvo.app";
  const fs::path plain = t / "elsewhere/Zarvo.app";
  fs::create_directories(apps);
  fs::permissions(apps, fs::perms(0555));
  const std::string h = home.string();

  // A run outside the translocation folder replaces itself, and a translocated run with no home
  // keeps its own path.
  EXPECT_EQ(target_bundle(plain, h, apps), plain);
  EXPECT_EQ(target_bundle(translocated, std::nullopt, apps), translocated);
  // Nothing installed, /Applications without write bits: the home folder's Applications.
  EXPECT_EQ(target_bundle(translocated, h, apps), home / "Applications/Zarvo.app");
  fs::permissions(apps, fs::perms(0755));
  EXPECT_EQ(target_bundle(translocated, h, apps), apps / "Zarvo.app");
  fs::create_directories(home / "Downloads/Zarvo.app");
  // Any installed copy beats the fallback; the home Downloads copy is taken while it is the only
  // one.
  EXPECT_EQ(target_bundle(translocated, h, apps), home / "Downloads/Zarvo.app");
  fs::create_directories(home / "Applications/Zarvo.app");
  // A copy in the home Applications folder ranks above one in Downloads.
  EXPECT_EQ(target_bundle(translocated, h, apps), home / "Applications/Zarvo.app");
  fs::create_directories(apps / "Zarvo.app");
  // A copy in the system Applications folder ranks first, and is found even without a home.
  EXPECT_EQ(target_bundle(translocated, h, apps), apps / "Zarvo.app");
  EXPECT_EQ(target_bundle(translocated, std::nullopt, apps), apps / "Zarvo.app");
}

TEST(FindAppBundle, ZarvoFirstThenAnyTopLevelAppFolder) {
  TempDir t;
  // A missing folder and an empty one both give no bundle.
  EXPECT_EQ(find_app_bundle(t / "missing"), std::nullopt);
  EXPECT_EQ(find_app_bundle(t.path()), std::nullopt);
  // A file named Zarvo.app, a bundle one level down and a different-case extension are all
  // ignored.
  write_file(t / "Zarvo.app", "a file, not a bundle");
  fs::create_directories(t / "nested/Deep.app");
  fs::create_directories(t / "Zarvo.APP");
  EXPECT_EQ(find_app_bundle(t.path()), std::nullopt);
  fs::create_directories(t / "Other.app");
  // Without a Zarvo.app folder, another top-level .app folder is taken.
  EXPECT_EQ(find_app_bundle(t.path()), t / "Other.app");
  fs::remove(t / "Zarvo.app");
  fs::create_directories(t / "Zarvo.app");
  // Once Zarvo.app is a folder, it wins over Other.app.
  EXPECT_EQ(find_app_bundle(t.path()), t / "Zarvo.app");
}

TEST(MakeExecutable, AddsModeBitsToFilesAndNeverFollowsLinks) {
  TempDir t;
  write_file(t / "plain", "x", fs::perms(0600));
  write_file(t / "sticky", "x", fs::perms(01640));
  write_file(t / "private.key", "secret", fs::perms(0600));
  fs::create_symlink(t / "private.key", t / "ffmpeg");
  fs::create_directories(t / "folder");
  fs::permissions(t / "folder", fs::perms(0700));

  // The link, the folder and the missing entry raise no error and change nothing.
  for (const char* name : {"plain", "sticky", "ffmpeg", "folder", "missing"}) make_executable(t / name);

  EXPECT_EQ(fs::status(t / "plain").permissions(), fs::perms(0755));
  // Results match OR-ing 0755 into the mode: 0600 becomes 0755, and 01640 becomes 01755 with the
  // sticky bit kept.
  EXPECT_EQ(fs::status(t / "sticky").permissions(), fs::perms(01755));
  EXPECT_EQ(fs::status(t / "private.key").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(t / "folder").permissions(), fs::perms(0700));
}

// The target and incoming bundles hold different files, and incoming adds a 0640 resource and a
// relative link, so one snapshot shows contents, modes and links replaced together.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = t_ / "Applications/Zarvo.app";
    make_bundle(target_, {{"Zarvo", "old"}, {"ffmpeg", "old ffmpeg"}});
    incoming_ = t_ / "extract/Zarvo.app";
    make_bundle(incoming_, {{"Zarvo", "new"}, {"zarvo-sck-audio", "helper"}});
    write_file(incoming_ / "Contents/Resources/readme", "r", fs::perms(0640));
    fs::create_symlink("Zarvo", incoming_ / "Contents/MacOS/alias");
    old_ = snapshot(target_);
  }

  // The 60 s default keeps the .bak in place for the whole test unless a test passes a shorter
  // delay.
  std::string install(const Tools& tools, std::chrono::seconds delay = 60s) {
    auto r = install_bundle(tools, target_, incoming_, delay);
    return r ? "ok" : to_string(r.error());
  }
  static bool gone_within(const fs::path& p, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      // symlink_status counts a dangling link as still present.
      if (!fs::exists(fs::symlink_status(p))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The target is the old bundle, nothing is left beside it.
  void expect_old_bundle_in_place() {
    EXPECT_EQ(snapshot(target_), old_);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t_ / "Applications/Zarvo.app.new")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t_ / "Applications/Zarvo.app.bak")));
  }

  TempDir t_;
  fs::path target_, incoming_;
  std::map<std::string, std::string> old_;
};

TEST_F(Install, ReplacesTheBundleAndRemovesTheOldOneLater) {
  ASSERT_EQ(install(tools(), 1s), "ok");
  EXPECT_EQ(snapshot(target_), snapshot(incoming_));  // modes and links kept
  // The old bundle sits at .bak until its delayed removal, and the staged .new is gone once
  // install returns.
  EXPECT_EQ(snapshot(t_ / "Applications/Zarvo.app.bak"), old_);
  EXPECT_FALSE(fs::exists(t_ / "Applications/Zarvo.app.new"));
  EXPECT_TRUE(gone_within(t_ / "Applications/Zarvo.app.bak", 10s));
}

TEST_F(Install, IntoAFolderWithNoBundleYet) {
  target_ = t_ / "fresh/Applications/Zarvo.app";
  ASSERT_EQ(install(tools()), "ok");
  EXPECT_EQ(snapshot(target_), snapshot(incoming_));
  // With nothing to move aside, no .bak is made.
  EXPECT_FALSE(fs::exists(t_ / "fresh/Applications/Zarvo.app.bak"));
}

TEST_F(Install, TheDelayedRemovalTakesTheRawPathAndNothingElse) {
  // A name with a quote, shell syntax and a byte that is not UTF-8; beside it
  // a folder named as that path reads with the byte replaced.
  const fs::path parent = t_ / "odd";
  target_ = parent / "Za'rvo $(touch pwned) \xFF.app";
  make_bundle(target_, {{"Zarvo", "old"}});
  const fs::path decoy = parent / "Za'rvo $(touch pwned) \xEF\xBF\xBD.app.bak";
  make_bundle(decoy, {{"Zarvo", "keep me"}});

  // A zero delay starts the old bundle's removal at once.
  ASSERT_EQ(install(tools(), 0s), "ok");
  EXPECT_TRUE(gone_within(parent / "Za'rvo $(touch pwned) \xFF.app.bak", 10s));
  // Only the raw-byte path is removed: the look-alike .bak folder survives.
  EXPECT_EQ(read_file(decoy / "Contents/MacOS/Zarvo"), "keep me");
  // No command from the name ran, neither in the working folder nor beside the bundle.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(parent / "pwned"));
}

TEST_F(Install, AFailedCopyLeavesTheOldBundle) {
  Tools t = tools();
  t.ditto = "/bin/false";
  // The copy fails before the old bundle moves.
  EXPECT_EQ(install(t), "ditto of new Zarvo.app failed");
  expect_old_bundle_in_place();

  t.ditto = t_ / "no-such-ditto";
  // A missing tool reports the system error text from trying to start it.
  EXPECT_EQ(install(t), "cannot start " + t.ditto.string() + ": No such file or directory");
  expect_old_bundle_in_place();
}

TEST_F(Install, TargetsWithoutParentOrName) {
  auto text = [&](const fs::path& target) {
    auto r = install_bundle(tools(), target, incoming_);
    return r ? "ok" : to_string(r.error());
  };
  struct Case {
    fs::path target;
    std::string_view want;
  };
  // Targets with no parent (root, empty or a bare name) and targets ending in .. or . fail before
  // anything moves.
  const Case cases[] = {
      {"/", "app has no parent directory"},
      {"//", "app has no parent directory"},
      {"", "app has no parent directory"},
      {"Zarvo.app", "app has no parent directory"},
      {t_ / "Applications/Zarvo.app/..", "app has no name"},
      {t_ / "Applications/.", "app has no name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.target), c.want) << c.target;
    expect_old_bundle_in_place();
  }
}

// Renames fail on a mount point (EBUSY); a private mount namespace keeps the
// mounts to this test process.
class InstallRenameFails : public Install {
 protected:
  void SetUp() override {
    // unshare alone shares mount changes with the parent; marking / recursively private keeps this
    // test's bind mounts to this process.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "needs a private mount namespace (root)";
    }
    Install::SetUp();
  }
};

TEST_F(InstallRenameFails, MovingTheOldBundleAside) {
  // Binding the target onto itself makes renaming it fail with EBUSY.
  ASSERT_EQ(::mount(target_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(install(tools()), "could not move live app aside: Device or resource busy");
  EXPECT_EQ(snapshot(target_), old_);
  EXPECT_FALSE(fs::exists(t_ / "Applications/Zarvo.app.bak"));
  ::umount(target_.c_str());
}

TEST_F(InstallRenameFails, MovingTheNewBundleInPutsTheOldOneBack) {
  // A copy tool that leaves the staged copy as a mount point.
  Tools t = tools();
  t.ditto = t_ / "ditto-then-mount";
  write_file(t.ditto, "#!/bin/sh\n\"" + tools().ditto.string() + "\" \"$1\" \"$2\" && mount --bind \"$2\" \"$2\"\n",
             fs::perms(0755));
  // The old bundle was moved to .bak, then moved back when the staged .new could not be renamed
  // in.
  EXPECT_EQ(install(t), "could not install new app: Device or resource busy");
  EXPECT_EQ(snapshot(target_), old_);
  EXPECT_FALSE(fs::exists(t_ / "Applications/Zarvo.app.bak"));
  ::umount((t_ / "Applications/Zarvo.app.new").c_str());
}

}  // namespace
}  // namespace zarvo::update
