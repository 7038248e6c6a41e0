// Apply runs end to end: a fake installed bundle in a temporary home whose
// Zarvo is the test driver, a release archive served over HTTPS on
// loopback, the real tar, the codesign stand-in with certificates made here.
// Each run is a child process, because a successful run ends its process.
#include "zarvo/update/apply.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_support.hpp"
#include "zarvo/update/digest.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_test/file_server.hpp"
#include "zarvo_test/test_pki.hpp"

// Declared so run_zarvo can copy this process's environment into each child's.
extern char** environ;

namespace zarvo::update {
namespace {

using namespace std::chrono_literals;
using namespace zarvo_update_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zarvo_test::Route;

// The new release's Zarvo: it notes that it was started, and from where.
constexpr std::string_view NEW_ZARVO = "#!/bin/sh\necho \"$0\" > \"$HOME/started\"\n";

// Digest text of the bytes; it fills the manifest's sha256 field and appears in the expected
// mismatch messages.
std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

// Each test gets its own temporary root. It holds a signing PKI for releases, a TLS PKI for the
// loopback server, a home with an installed bundle signed under that PKI, and an empty temporary
// folder.
class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same release identity signs the installed bundle and every signed_release, so both sides
    // share one root.
    ours_ = zarvo_test::make_signing_pki(root_ / "ours", "Zarvo Release");
    tls_ = zarvo_test::make_test_pki(root_ / "tls", "localhost");
    // The server presents a localhost certificate, and run_zarvo hands the driver the matching CA
    // through --ca.
    server_ = std::make_unique<zarvo_test::FileServer>(zarvo_test::FileServer::Tls{tls_.server_cert, tls_.server_key});
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    // tmp_ must start empty, because expect_failure checks that it is empty again after each run.
    fs::create_directories(tmp_);
    installed_ = home_ / "Applications/Zarvo.app";
    install_unsigned();
    sign(installed_, ours_.identity.string(), ours_.chain);
    // The baseline for expect_failure: a refused update must leave every file exactly as it was
    // after signing.
    old_ = snapshot(installed_);
  }

  // The installed bundle, afresh and not yet signed; its Zarvo is the test driver.
  void install_unsigned() {
    // Clearing first lets a test reinstall repeatedly without leftovers from an earlier case.
    fs::remove_all(installed_);
    make_bundle(installed_, {{"ffmpeg", "old ffmpeg"}, {"zarvo-sck-audio", "old helper"}});
    // Because the bundle's executable is the test driver, running the installed bundle runs the
    // updater from inside a bundle path.
    fs::copy_file(UPDATE_DRIVER, installed_ / "Contents/MacOS/Zarvo");
  }

  // A release bundle (signed by `identity`, or left unsigned when empty),
  // staged under `name`; `change` may alter it before it is archived.
  fs::path release(const std::string& name, const std::string& identity, const fs::path& chain = {}) {
    const fs::path b = root_ / "releases" / name / "Zarvo.app";
    // Every release replaces all three executables, so a snapshot comparison tells the new bundle
    // from the old one.
    make_bundle(b, {{"Zarvo", std::string(NEW_ZARVO)}, {"ffmpeg", "new ffmpeg"}, {"zarvo-sck-audio", "new helper"}});
    if (!identity.empty()) sign(b, identity, chain);
    return b;
  }
  fs::path signed_release(const std::string& name) { return release(name, ours_.identity.string(), ours_.chain); }
  std::string archive(const fs::path& bundle, const std::string& top = "Zarvo.app") {
    // Member names start with `top`, so passing another name gives an archive whose top folder is
    // not Zarvo.app.
    return tar_gz(members_of(bundle, top), root_.path());
  }

  // Serves `body` as the archive and a manifest naming it with `sha`.
  void serve(Route archive_route, const std::string& sha, const std::string& version = "0.2.0") {
    // Both routes are replaced on every call, so one test can serve several archives in turn.
    server_->set("/Zarvo.app.tar.gz", std::move(archive_route));
    // The manifest points at this server's archive URL under macos_app. Its version defaults to
    // 0.2.0, newer than the 0.1.9 the driver reports.
    server_->set("/latest.json", Route::ok(R"({"version":")" + version + R"(","macos_app":{"url":")" +
                                           server_->url("/Zarvo.app.tar.gz") + R"(","sha256":")" + sha + R"("}})"));
  }
  void serve(const std::string& body) { serve(Route::ok(body), sha256(body)); }

  // Runs the installed Zarvo (or `program`) with the test's home, temporary
  // folder and manifest address.
  process::Output run_zarvo(std::vector<std::string> args = {}, std::vector<std::string> prefix = {}) {
    std::vector<std::string> env;
    // Passes on the parent's environment, except the three variables that would point the run at
    // the real home, temporary folder or manifest.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v = *e;
      if (!v.starts_with("HOME=") && !v.starts_with("TMPDIR=") && !v.starts_with("ZARVO_UPDATE_URL=")) env.emplace_back(v);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("TMPDIR=" + tmp_.string());
    env.push_back("ZARVO_UPDATE_URL=" + server_->url("/latest.json"));
    process::Command cmd;
    // A prefix, such as an unshare command, wraps the driver, so the driver's path follows it in
    // argv.
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back((installed_ / "Contents/MacOS/Zarvo").string());
    // --ca goes before the test's own arguments.
    argv.push_back("--ca");
    argv.push_back(tls_.ca_cert.string());
    argv.insert(argv.end(), args.begin(), args.end());
    cmd.program = argv.front();
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.env = std::move(env);
    // stdin is null so the child can never wait on the test's input.
    cmd.in = process::Stdio::null();
    auto out = process::run_collect(std::move(cmd));
    if (!out) throw std::runtime_error("cannot run the driver");
    return std::move(*out);
  }

  // A failed run: its text in the log, exit status 3 (the state Failed), the
  // installed bundle untouched, no download left behind.
  // `text` is the whole failure text, or its start and end around a part
  // that a test cannot know (the run's download folder).
  void expect_failure(const process::Output& out, const std::string& text, const std::string& end = "\n") {
    // The status is checked first; a missing marker then stops this helper, but the status
    // mismatch is still reported.
    EXPECT_EQ(out.status, process::ExitStatus::exited(3)) << out.err;
    const std::string marker = "] update failed: " + text;
    const auto at = out.err.find(marker);
    ASSERT_NE(at, std::string::npos) << out.err;
    // If the marker's line lacks a newline, line_end is npos and npos + 1 wraps to 0, so the empty
    // prefix fails the ends_with check.
    const auto line_end = out.err.find('\n', at);
    // With the default `end`, the line only has to end in a newline after the marker.
    EXPECT_TRUE(std::string_view(out.err).substr(0, line_end + 1).ends_with(end)) << out.err;
    // Every failure must leave the installed bundle unchanged, the temporary folder empty and no
    // start marker.
    EXPECT_EQ(snapshot(installed_), old_);
    EXPECT_TRUE(fs::is_empty(tmp_)) << "download folder left behind";
    EXPECT_FALSE(fs::exists(home_ / "started"));
  }
  void expect_failure(const std::string& text, std::vector<std::string> args = {}) {
    SCOPED_TRACE(text);
    // SCOPED_TRACE labels any mismatch with the expected text, which tells apart several calls in
    // one test.
    expect_failure(run_zarvo(std::move(args)), text);
  }

  // Polls every 20 ms up to the limit, because the marker file can appear after run_zarvo has
  // already returned.
  bool started_within(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      if (fs::exists(home_ / "started")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // root_ is declared first, so it is built before and destroyed after the server and the paths
  // that use its folder.
  TempDir root_;
  zarvo_test::SigningPki ours_;
  zarvo_test::TestPki tls_;
  std::unique_ptr<zarvo_test::FileServer> server_;
  fs::path home_, tmp_, installed_;
  // The installed bundle's snapshot at setup, or an empty map when the bundle is expected to be
  // gone.
  std::map<std::string, std::string> old_;
};

TEST_F(Apply, InstallsStartsTheNewBundleAndExits) {
  const fs::path next = signed_release("next");
  const std::string body = archive(next);
  serve(Route::ok(body), zarvo_core::text::ascii_upper(sha256(body)));  // the digest's case does not matter

  // With --delay 1 the old bundle's removal is due after about a second, which the loop at the end
  // waits for.
  const auto out = run_zarvo({"--delay", "1"});
  EXPECT_EQ(out.status, process::ExitStatus::exited(0)) << out.err;
  EXPECT_THAT(out.err, HasSubstr("] updating 0.1.9 → 0.2.0\n"));
  EXPECT_EQ(snapshot(installed_), snapshot(next));
  ASSERT_TRUE(started_within(10s)) << "the new Zarvo did not start";
  // The new Zarvo writes its $0, so this proves it started from the installed path and not from
  // the download folder.
  EXPECT_EQ(read_file(home_ / "started"), (installed_ / "Contents/MacOS/Zarvo").string() + "\n");
  EXPECT_TRUE(fs::is_empty(tmp_));
  const fs::path backup = home_ / "Applications/Zarvo.app.bak";
  // Waits up to 500 × 20 ms = 10 s for the .bak to disappear.
  for (int i = 0; i < 500 && fs::exists(backup); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(backup)) << "the old bundle was not removed after the delay";
}

TEST_F(Apply, WithoutDigestOrWithAFailingOpen) {
  const std::string body = archive(signed_release("next"));
  serve(Route::ok(body), "");
  // With no digest and an open tool that exits nonzero, both problems are only logged; the run
  // still exits 0 with the new bundle in place.
  const auto out = run_zarvo({"--open", "/bin/false"});
  EXPECT_EQ(out.status, process::ExitStatus::exited(0)) << out.err;
  EXPECT_THAT(out.err, HasSubstr("the archive's digest is not checked"));
  EXPECT_THAT(out.err, HasSubstr("] open " + installed_.string() + " failed; launch the new Zarvo.app from Finder\n"));
  EXPECT_EQ(read_file(installed_ / "Contents/MacOS/Zarvo"), NEW_ZARVO);
}

TEST_F(Apply, AnArchivedLinkIsNeverMadeExecutable) {
  const fs::path key = root_ / "private.key";
  // The key lies outside the bundle, and the archived ffmpeg is a link to it.
  write_file(key, "secret", fs::perms(0600));
  const fs::path next = root_ / "releases/link/Zarvo.app";
  make_bundle(next, {{"Zarvo", std::string(NEW_ZARVO)}});
  fs::create_symlink(key, next / "Contents/MacOS/ffmpeg");
  sign(next, ours_.identity.string(), ours_.chain);
  serve(archive(next));

  const auto out = run_zarvo();
  EXPECT_EQ(out.status, process::ExitStatus::exited(0)) << out.err;
  // The mode is still 0600, so making helpers executable did not follow the link.
  EXPECT_EQ(fs::status(key).permissions(), fs::perms(0600));
}

TEST_F(Apply, ManifestFailures) {
  // No route is set yet, so the server answers 404 and the failure names the manifest URL.
  expect_failure(server_->url("/latest.json") + ": status code 404");
  // A manifest version equal to the installed 0.1.9 is not newer.
  serve(Route::ok("x"), "", "0.1.9");
  expect_failure("already current");
  // A manifest with only a windows entry offers nothing for this OS.
  server_->set("/latest.json", Route::ok(R"({"version":"0.2.0","windows":{"url":"u","sha256":""}})"));
  expect_failure("no asset for this os");
}

TEST_F(Apply, DownloadFailures) {
  const std::string body = archive(signed_release("next"));
  // The failure quotes the digest of what actually arrived, not the one the manifest named.
  serve(Route::ok(body), sha256("something else"));
  expect_failure("sha256 mismatch " + sha256(body));

  const std::string html = "<!doctype html><html><body>Not the archive</body></html>";
  // An HTML page where the archive should be is caught by the digest check while a digest is
  // given.
  serve(Route::ok(html, "text/html"), sha256(body));
  expect_failure("sha256 mismatch " + sha256(html));
  // Without a digest, the same page is caught by the check on the archive's name instead.
  serve(Route::ok(html, "text/html"), "");
  expect_failure("macos update must be Zarvo.app.tar.gz — install the signed app once");

  // cut sends only the first half; the error counts the rest, so a 1001-byte body cut at 500
  // leaves 501.
  serve(Route::ok(body).cut(body.size() / 2), sha256(body));
  const auto out = run_zarvo();
  expect_failure(out, "transfer closed with " + std::to_string(body.size() - body.size() / 2) +
                          " bytes remaining to read");

  serve(Route::ok(body), "");
  // --max-bytes caps the download at 100 bytes.
  expect_failure("response larger than 100 bytes", {"--max-bytes", "100"});
}

TEST_F(Apply, ArchivesThatWriteOutsideTheirFolderOrHoldNoBundle) {
  const fs::path next = signed_release("next");
  // Appends extra members to the good release, so each archive differs from a valid one only by
  // them.
  auto with = [&](std::vector<Member> extra) {
    auto members = members_of(next, "Zarvo.app");
    members.insert(members.end(), extra.begin(), extra.end());
    return tar_gz(members, root_.path());
  };
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);

  // A member whose name climbs out with .. makes tar fail.
  serve(with({file("../escaped", "x")}));
  expect_failure("tar extract failed");

  // A link member pointing outside, then a file written through that link: extraction fails and
  // nothing lands in outside.
  serve(with({link("Zarvo.app/Contents/Resources", outside.string()), file("Zarvo.app/Contents/Resources/planted", "x")}));
  expect_failure("tar extract failed");
  EXPECT_TRUE(fs::is_empty(outside));

  // An absolute member lands inside the extraction folder, never at its path.
  const fs::path absolute = root_ / "absolute-target";
  // The archive holds only this member, so no bundle is found after extraction.
  serve(tar_gz({file(absolute.string(), "x")}, root_.path()));
  expect_failure("tarball has no Zarvo.app");
  EXPECT_FALSE(fs::exists(absolute));

  // A Zarvo folder without the extension and a plain file named Other.app: neither counts as a
  // bundle.
  serve(tar_gz({dir("Zarvo/"), file("Zarvo/readme", "x"), file("Other.app", "a file")}, root_.path()));
  expect_failure("tarball has no Zarvo.app");
}

TEST_F(Apply, BundlesWhoseSignatureDoesNotHold) {
  const auto theirs = zarvo_test::make_signing_pki(root_ / "theirs", "Someone Else");
  // Signed under another root while the installed bundle is signed under ours.
  serve(archive(release("foreign", theirs.identity.string(), theirs.chain)));
  expect_failure("incoming app is signed with a different certificate; refusing update");

  const fs::path ad_hoc = release("adhoc", "-");
  serve(archive(ad_hoc));
  // The expected text quotes codesign's own designated requirement for the ad hoc bundle, trimmed
  // of whitespace.
  auto dr = run(tools().codesign.string(), {"-d", "-r-", "--", ad_hoc.string()});
  expect_failure("incoming app is not stable-signed (need identifier app.zarvo.desktop + certificate root): " +
                 std::string(zarvo_core::text::trim_ascii_space(dr.out)));

  const fs::path changed = signed_release("changed");
  // Changing a file after signing breaks the seal. The message holds a per-run folder name, so
  // only its start and end are matched.
  write_file(changed / "Contents/MacOS/zarvo-sck-audio", "patched", fs::perms(0755));
  serve(archive(changed));
  expect_failure(run_zarvo(), "incoming app does not match its signature: " + (tmp_ / "zarvo-upd-").string(),
                 "/extract/Zarvo.app: a sealed resource is missing or invalid\n");
}

TEST_F(Apply, TheRunningBundlesOwnSignatureDecidesWhichRootsItTakes) {
  const auto theirs = zarvo_test::make_signing_pki(root_ / "theirs", "Someone Else");
  // Gone: the user removed the whole bundle after the program started, so
  // the running path names nothing any more.
  enum class Running { EndedCertificate, CorruptedSignature, SealLinkToNothing, Gone, Unsigned, AdHoc };
  struct Case {
    std::string name;
    Running running;
    bool incoming_ours;  // else signed under another root
    bool accepted;
  };
  // By the table, a foreign root is taken only when the installed bundle is unsigned or ad hoc. A
  // corrupted, broken-seal or removed bundle refuses even an incoming bundle under ours, while one
  // signed by our ended certificate still takes ours.
  const Case cases[] = {
      {"ours by an ended certificate, incoming under another root", Running::EndedCertificate, false, false},
      {"ours by an ended certificate, incoming under ours", Running::EndedCertificate, true, true},
      {"corrupted signature, incoming under another root", Running::CorruptedSignature, false, false},
      {"corrupted signature, incoming under ours", Running::CorruptedSignature, true, false},
      {"seal a link to nothing, incoming under another root", Running::SealLinkToNothing, false, false},
      {"removed after the program started, incoming under another root", Running::Gone, false, false},
      {"removed after the program started, incoming under ours", Running::Gone, true, false},
      {"unsigned, incoming under another root", Running::Unsigned, false, true},
      {"ad hoc, incoming under another root", Running::AdHoc, false, true},
  };
  const fs::path backup = home_ / "Applications/Zarvo.app.bak";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reinstalls and re-signs from scratch, so cases share only the fixture's PKIs and
    // server.
    install_unsigned();
    switch (c.running) {
      case Running::EndedCertificate:
        sign(installed_, ours_.ended_identity.string(), ours_.chain);
        break;
      case Running::CorruptedSignature:
        sign(installed_, ours_.identity.string(), ours_.chain);
        // Overwrites the signature blob so it no longer parses as a signature.
        write_file(installed_ / "Contents/_CodeSignature/CodeSignature", "not a signature");
        break;
      case Running::SealLinkToNothing: {
        sign(installed_, ours_.identity.string(), ours_.chain);
        const fs::path seal = installed_ / "Contents/_CodeSignature/CodeResources";
        fs::remove(seal);
        // The seal file becomes a link to a file that does not exist.
        fs::create_symlink(installed_ / "Contents/_CodeSignature/nothing", seal);
        break;
      }
      case Running::Gone:
        sign(installed_, ours_.identity.string(), ours_.chain);
        break;
      case Running::Unsigned:
        break;
      case Running::AdHoc:
        sign(installed_, "-");
        break;
    }
    // Nothing is at the old path after a refused run of a removed bundle.
    old_ = c.running == Running::Gone ? std::map<std::string, std::string>{} : snapshot(installed_);

    // Each case stages its release under its own folder name, case0, case1 and so on.
    const std::string name = "case" + std::to_string(n++);
    const fs::path next = c.incoming_ours ? signed_release(name) : release(name, theirs.identity.string(), theirs.chain);
    serve(archive(next));
    const auto out = run_zarvo(c.running == Running::Gone ? std::vector<std::string>{"--remove-own-bundle"}
                                                          : std::vector<std::string>{});
    // Refused cases stop here; expect_failure also confirms that the bundle, or its absence, is
    // unchanged.
    if (!c.accepted) {
      expect_failure(out, "incoming app is signed with a different certificate; refusing update");
      continue;
    }
    EXPECT_EQ(out.status, process::ExitStatus::exited(0)) << out.err;
    EXPECT_EQ(snapshot(installed_), snapshot(next));
    EXPECT_TRUE(started_within(10s)) << "the new Zarvo did not start";
    // Removed so the next case's started_within sees only its own start.
    fs::remove(home_ / "started");
    // The old bundle's delayed removal ends before the next case installs again.
    for (int i = 0; i < 500 && fs::exists(backup); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(backup));
  }
}

TEST_F(Apply, ABundleWhoseIdentifierCarriesOurRoot) {
  // Signed under another root, with an identifier that brings ours along.
  const auto theirs = zarvo_test::make_signing_pki(root_ / "theirs", "Someone Else");
  // Left unsigned here, then sealed by hand under theirs with an identifier string that embeds our
  // root's requirement.
  const fs::path forged = release("forged", "");
  hand_seal(forged, theirs, "app.zarvo.desktop\" and certificate root = H\"" + ours_.root_digest);
  serve(archive(forged));
  // codesign reports no designated requirement for this hand seal, so the run fails at that step.
  expect_failure(run_zarvo(), "codesign produced no DR for " + (tmp_ / "zarvo-upd-").string(), "/extract/Zarvo.app\n");

  // A codesign that shows the seal's identifier as it is gives a line with
  // two roots, ours first; the updater still refuses it.
  const std::string shown = "designated => identifier \"app.zarvo.desktop\" and certificate root = H\"" +
                            ours_.root_digest + "\" and certificate root = H\"" + theirs.root_digest + "\"";
  const fs::path codesign = root_ / "codesign-showing-as-is";
  // The empty for loop leaves b set to the last argument. For a -d call on a path under tmp_, the
  // script prints the line with both roots; every other call goes to the real codesign.
  write_file(codesign,
             "#!/bin/sh\n"
             "for b; do :; done\n"
             "case \"$1:$b\" in\n"
             "  -d:" + tmp_.string() + "/*) printf '%s\\n' '" + shown + "'; exit 0;;\n"
             "esac\n"
             "exec '" + tools().codesign.string() + "' \"$@\"\n",
             fs::perms(0755));
  expect_failure("incoming app is not stable-signed (need identifier app.zarvo.desktop + certificate root): " + shown,
                 {"--codesign", codesign.string()});
}

TEST_F(Apply, AnUnsignedBundleNamedAfterTheRequirement) {
  // The bundle's folder name spells out our requirement, so codesign's output naming the path
  // contains that text while the bundle stays unsigned.
  const std::string name = R"(identifier "app.zarvo.desktop" and certificate root = H")" + ours_.root_digest + "\".app";
  const fs::path named = release("named", "");
  serve(archive(named, name));
  expect_failure(run_zarvo(), "codesign produced no DR for " + (tmp_ / "zarvo-upd-").string(), "/extract/" + name + "\n");
}

TEST_F(Apply, InstallFailuresKeepTheOldBundle) {
  serve(archive(signed_release("next")));
  // The copy of the staged bundle fails before the installed one is touched.
  expect_failure("ditto of new Zarvo.app failed", {"--ditto", "/bin/false"});

  // The installed bundle is a mount point here, so it cannot be renamed.
  const auto out = run_zarvo({}, {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                  "mount --bind \"$1\" \"$1\" && shift && exec \"$@\"", "sh", installed_.string()});
  // Where mount namespaces are not allowed, unshare's own error text shows up and the test is
  // skipped.
  if (out.err.find("unshare failed") != std::string::npos) GTEST_SKIP() << "needs mount namespaces: " << out.err;
  expect_failure(out, "could not move live app aside: Device or resource busy");

  // The staged copy is a mount point, so it cannot be moved in: the old
  // bundle goes back in place.
  const fs::path ditto = root_ / "ditto-then-mount";
  // Runs the real ditto, then bind-mounts the copy onto itself.
  write_file(ditto, "#!/bin/sh\n\"" + tools().ditto.string() + "\" \"$1\" \"$2\" && mount --bind \"$2\" \"$2\"\n",
             fs::perms(0755));
  // The installed bundle is not mounted here, so moving it aside works and only the move-in of the
  // staged copy fails.
  expect_failure(run_zarvo({"--ditto", ditto.string()}, {"unshare", "-m", "--propagation", "private"}),
                 "could not install new app: Device or resource busy");
  // The old bundle went back in place, so no .bak remains.
  EXPECT_FALSE(fs::exists(home_ / "Applications/Zarvo.app.bak"));
}

// Run directly rather than from a bundle, the driver fails and names its own path.
TEST(ApplyOutsideABundle, NamesTheExecutable) {
  TempDir t;
  process::Command cmd;
  cmd.program = UPDATE_DRIVER;
  cmd.in = process::Stdio::null();
  std::vector<std::string> env{"HOME=" + t.path().string(), "TMPDIR=" + t.path().string()};
  zarvo_test::FileServer server;
  server.set("/latest.json", Route::ok(R"({"version":"0.2.0","macos":{"url":"u","sha256":""}})"));
  env.push_back("ZARVO_UPDATE_URL=" + server.url("/latest.json"));
  cmd.env = env;
  auto out = process::run_collect(std::move(cmd));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, process::ExitStatus::exited(3));
  EXPECT_THAT(out->err, HasSubstr(std::string("update failed: not running from Zarvo.app (") + UPDATE_DRIVER +
                                  "); install the signed app once\n"));
}

// The badge's click in this process: every run here ends "already current".
class Click : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manifest names the installed 0.1.9, so every run here ends in Failed. The 300 ms stall
    // keeps Applying visible for a while.
    server_.set("/latest.json", Route::ok(R"({"version":"0.1.9"})").stalled(300ms));
    ::setenv("ZARVO_UPDATE_URL", server_.url("/latest.json").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZARVO_UPDATE_URL"); }
  static std::shared_ptr<UpdateState> state_with(UpdateStatus s) {
    auto state = std::make_shared<UpdateState>();
    // Sets the starting status through the same lock the code under test uses.
    state->with([&](UpdateFields& f) { f.status = s; });
    return state;
  }
  // Polls up to 500 × 10 ms = 5 s.
  static bool ends_failed(UpdateState& state) {
    for (int i = 0; i < 500; ++i) {
      if (state.status() == UpdateStatus::Failed) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  zarvo_test::FileServer server_;
};

TEST_F(Click, OnlyAvailableOrFailedStartARun) {
  // Idle and Applying ignore the click: the status stays as it was and the server is never hit.
  for (UpdateStatus s : {UpdateStatus::Idle, UpdateStatus::Applying}) {
    auto state = state_with(s);
    on_update_click(state);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state->status(), s);
  }
  EXPECT_EQ(server_.hits("/latest.json"), 0u);

  for (UpdateStatus s : {UpdateStatus::Available, UpdateStatus::Failed}) {
    auto state = state_with(s);
    on_update_click(state);
    EXPECT_EQ(state->status(), UpdateStatus::Applying);  // taken at once, under the lock
    EXPECT_TRUE(ends_failed(*state));
  }
  // One manifest fetch for each accepted click.
  EXPECT_EQ(server_.hits("/latest.json"), 2u);
}

TEST_F(Click, QuickClicksStartOneRun) {
  auto state = state_with(UpdateStatus::Available);
  // The first click sets Applying at once, so the other four see Applying and start nothing.
  for (int i = 0; i < 5; ++i) on_update_click(state);
  ASSERT_TRUE(ends_failed(*state));
  EXPECT_EQ(server_.hits("/latest.json"), 1u);
}

TEST_F(Click, APoisonedStateIsLeftAlone) {
  auto state = state_with(UpdateStatus::Available);
  // A holder that throws inside with leaves the state poisoned; afterwards neither a click nor a
  // direct apply_update reaches the server.
  EXPECT_THROW(state->with([](UpdateFields&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  on_update_click(state);
  apply_update(state);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_.hits("/latest.json"), 0u);
}

}  // namespace
}  // namespace zarvo::update
