// Signature checks with the codesign stand-in and certificates made here.
#include "zarvo/update/signature.hpp"

#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_support.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_test/test_pki.hpp"

namespace zarvo::update {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
using namespace zarvo_update_test;

// Two made-up roots; only their shape matters to the reader.
const std::string ROOT(64, 'a');
// Both are 64 hex characters, the only digest length certificate_root accepts per the short and
// long digest cases, so either forms a well-shaped root clause.
const std::string OTHER_ROOT = std::string(63, 'b') + "c";

// Builds the exact release requirement with no escaping, so a quote inside identifier or root
// lands verbatim; several cases rely on that to inject clauses.
std::string requirement(std::string_view identifier, std::string_view root) {
  return "designated => identifier \"" + std::string(identifier) + "\" and certificate root = H\"" +
         std::string(root) + "\"";
}

// certificate_root answers only when the whole text is exactly that shape with identifier
// app.zarvo.desktop, single spaces between tokens and a 64-digit hex root, and returns the digest
// in lower case; is_stable_signed must agree with it on every case.
TEST(CertificateRoot, OnlyTheExactReleaseRequirementHasOne) {
  struct Case {
    std::string name;
    std::string requirement;
    std::optional<std::string> want;
  };
  // The expected value is the lower-case form, so upper-case digests are accepted and normalised.
  const std::string upper = zarvo_core::text::ascii_upper("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  // substr(14) drops "designated => " (10 + 1 + 2 + 1 characters), for the unlabelled case and to
  // splice a clause in front of the identifier.
  const Case cases[] = {
      {"exact", requirement("app.zarvo.desktop", ROOT), ROOT},
      {"upper-case digest", requirement("app.zarvo.desktop", upper), zarvo_core::text::ascii_lower(upper)},
      // The identifier that carried its own root clause through an unescaped display.
      {"two roots", requirement("app.zarvo.desktop\" and certificate root = H\"" + ROOT, OTHER_ROOT), std::nullopt},
      {"two roots, ours second", requirement("app.zarvo.desktop", OTHER_ROOT) + " and certificate root = H\"" + ROOT + "\"",
       std::nullopt},
      {"clause after", requirement("app.zarvo.desktop", ROOT) + " and anchor apple generic", std::nullopt},
      {"clause before", "designated => anchor apple generic and " + requirement("app.zarvo.desktop", ROOT).substr(14),
       std::nullopt},
      {"or clause", requirement("app.zarvo.desktop", ROOT) + " or identifier \"x\"", std::nullopt},
      {"trailing space", requirement("app.zarvo.desktop", ROOT) + " ", std::nullopt},
      {"trailing quote", requirement("app.zarvo.desktop", ROOT) + "\"", std::nullopt},
      {"leading space", " " + requirement("app.zarvo.desktop", ROOT), std::nullopt},
      {"no label", requirement("app.zarvo.desktop", ROOT).substr(14), std::nullopt},
      {"other identifier", requirement("org.example.other", ROOT), std::nullopt},
      {"identifier with a suffix", requirement("app.zarvo.desktop.evil", ROOT), std::nullopt},
      {"identifier with a prefix", requirement("evil.app.zarvo.desktop", ROOT), std::nullopt},
      {"identifier in other case", requirement("App.Zarvo.Desktop", ROOT), std::nullopt},
      {"empty identifier", requirement("", ROOT), std::nullopt},
      {"escaped quote in identifier", requirement("app.zarvo.desktop\\\"", ROOT), std::nullopt},
      {"quote closes early", requirement("app.zarvo.desktop\"\"", ROOT), std::nullopt},
      {"unquoted identifier", "designated => identifier app.zarvo.desktop and certificate root = H\"" + ROOT + "\"",
       std::nullopt},
      {"short digest", requirement("app.zarvo.desktop", ROOT.substr(1)), std::nullopt},
      {"long digest", requirement("app.zarvo.desktop", ROOT + "a"), std::nullopt},
      {"empty digest", requirement("app.zarvo.desktop", ""), std::nullopt},
      {"non-hex digest", requirement("app.zarvo.desktop", ROOT.substr(1) + "g"), std::nullopt},
      {"quote inside digest", requirement("app.zarvo.desktop", ROOT.substr(2) + "\"a"), std::nullopt},
      {"unclosed digest", "designated => identifier \"app.zarvo.desktop\" and certificate root = H\"" + ROOT,
       std::nullopt},
      {"doubled space", "designated =>  identifier \"app.zarvo.desktop\" and certificate root = H\"" + ROOT + "\"",
       std::nullopt},
      {"ad hoc", "designated => cdhash H\"" + ROOT + "\"", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The optional comparison means a nullopt case fails if any digest at all comes back.
  for (const auto& c : cases) {
    EXPECT_EQ(certificate_root(c.requirement), c.want) << c.name << ": " << c.requirement;
    EXPECT_EQ(is_stable_signed(c.requirement), c.want.has_value()) << c.name;
  }
}

// The head may be followed by hex of any non-zero length in either case, 10, 40 or 64 digits here,
// then exactly one closing quote and nothing else.
TEST(IsAdHoc, OnlyTheBareCdhashRequirement) {
  // A running bundle whose requirement counts as ad hoc is not compared with
  // the incoming root at all: nothing but the one cdhash clause may count.
  const std::string head = "designated => cdhash H\"";
  struct Case {
    std::string name;
    std::string requirement;
    bool want;
  };
  const Case cases[] = {
      {"stand-in's digest", head + ROOT + "\"", true},
      {"shorter digest", head + std::string(40, '0') + "\"", true},
      {"upper-case digest", head + "ABCDEF0123\"", true},
      {"a root clause after it", head + ROOT + "\" and certificate root = H\"" + OTHER_ROOT + "\"", false},
      {"an identifier after it", head + ROOT + "\" and identifier \"app.zarvo.desktop\"", false},
      {"a second cdhash", head + ROOT + "\" or cdhash H\"" + ROOT + "\"", false},
      {"trailing space", head + ROOT + "\" ", false},
      {"no closing quote", head + ROOT, false},
      {"empty digest", head + "\"", false},
      {"non-hex digest", head + "xyz\"", false},
      {"the head alone", head, false},
      {"release requirement", requirement("app.zarvo.desktop", ROOT), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ad_hoc(c.requirement), c.want) << c.name << ": " << c.requirement;
}

// Builds a signing authority of ours and one of someone else, and a bundle signed with ours that
// plays the running app for the verify helpers.
class Signature : public ::testing::Test {
 protected:
  void SetUp() override {
    ours_ = zarvo_test::make_signing_pki(dir_ / "ours", "Zarvo Release");
    theirs_ = zarvo_test::make_signing_pki(dir_ / "theirs", "Someone Else");
    running_ = bundle("installed/Zarvo.app");
    sign(running_, ours_.identity.string(), ours_.chain);
  }

  fs::path bundle(const std::string& where) {
    const fs::path b = dir_ / where;
    // Three files go into the bundle; Zarvo is a shell script that exits 0, the other two hold
    // short text.
    make_bundle(b, {{"Zarvo", "#!/bin/sh\nexit 0\n"}, {"ffmpeg", "ffmpeg"}, {"zarvo-sck-audio", "helper"}});
    return b;
  }
  // verify_signature takes the running bundle before the incoming one; this helper takes them the
  // other way round, incoming first.
  std::string verify(const fs::path& incoming, const fs::path& running) {
    auto r = verify_signature(tools(), running, incoming);
    return r ? "ok" : to_string(r.error());
  }
  std::string verify(const fs::path& incoming) { return verify(incoming, running_); }

  TempDir dir_;
  zarvo_test::SigningPki ours_, theirs_;
  fs::path running_;
};

// The running bundle's requirement has the exact release shape, so certificate_root recovers our
// root from it.
TEST_F(Signature, RequirementNamesTheIdentifierAndTheRoot) {
  auto dr = designated_requirement(tools(), running_);
  ASSERT_TRUE(dr) << to_string(dr.error());
  EXPECT_EQ(*dr, R"(designated => identifier "app.zarvo.desktop" and certificate root = H")" + ours_.root_digest + "\"");
  EXPECT_EQ(certificate_root(*dr), ours_.root_digest);
}

// codesign -d still shows the requirement with our root for a bundle signed by the ended identity,
// while --verify fails with exit 1 because the chain no longer verifies.
TEST_F(Signature, AnEndedCertificateStillNamesItsRootButIsNotVerified) {
  // The seal of an installed release outlives its signing certificate.
  const fs::path ended = bundle("ended/Zarvo.app");
  sign(ended, ours_.ended_identity.string(), ours_.chain);
  // -r- prints the requirement to standard output, and -- keeps the path from being read as an
  // option.
  auto shown = run(tools().codesign.string(), {"-d", "-r-", "--", ended.string()});
  EXPECT_EQ(shown.status, process::ExitStatus::exited(0)) << shown.err;
  EXPECT_EQ(shown.out, requirement("app.zarvo.desktop", ours_.root_digest) + "\n");

  auto verified = run(tools().codesign.string(), {"--verify", "--", ended.string()});
  EXPECT_EQ(verified.status, process::ExitStatus::exited(1));
  EXPECT_EQ(verified.err, ended.string() + ": invalid signature (certificate chain does not verify)\n");
}

TEST_F(Signature, AcceptsABundleSignedWithTheSameRoot) {
  const fs::path incoming = bundle("new/Zarvo.app");
  sign(incoming, ours_.identity.string(), ours_.chain);
  EXPECT_EQ(verify(incoming), "ok");
}

// Three refusals: a foreign root; an ad hoc seal, whose requirement is appended after the colon
// and checked only at its ends because the digest between is not fixed here; and an unsigned
// bundle that yields no requirement at all.
TEST_F(Signature, RefusesWhatIsNotSignedByTheRunningRoot) {
  const fs::path foreign = bundle("foreign/Zarvo.app");
  sign(foreign, theirs_.identity.string(), theirs_.chain);
  EXPECT_EQ(verify(foreign), "incoming app is signed with a different certificate; refusing update");

  const fs::path ad_hoc = bundle("adhoc/Zarvo.app");
  sign(ad_hoc, "-");
  const std::string text = verify(ad_hoc);
  EXPECT_THAT(text, StartsWith("incoming app is not stable-signed (need identifier app.zarvo.desktop + "
                               "certificate root): designated => cdhash H\""));
  EXPECT_THAT(text, EndsWith("\""));

  const fs::path unsigned_bundle = bundle("plain/Zarvo.app");
  EXPECT_EQ(verify(unsigned_bundle), "codesign produced no DR for " + unsigned_bundle.string());
}

// Rewriting a sealed file, with its mode kept at 0755 so only the content differs, gives
// codesign's reason after the updater's prefix; adding an unsealed file is refused too, though
// only the prefix is checked.
TEST_F(Signature, RefusesABundleChangedAfterSigning) {
  const fs::path changed = bundle("changed/Zarvo.app");
  sign(changed, ours_.identity.string(), ours_.chain);
  write_file(changed / "Contents/MacOS/ffmpeg", "something else", fs::perms(0755));
  EXPECT_EQ(verify(changed),
            "incoming app does not match its signature: " + changed.string() + ": a sealed resource is missing or invalid");

  const fs::path added = bundle("added/Zarvo.app");
  sign(added, ours_.identity.string(), ours_.chain);
  write_file(added / "Contents/MacOS/payload", "x");
  EXPECT_THAT(verify(added), StartsWith("incoming app does not match its signature: "));
}

// The bundle is unsigned, so the requirement text appears only in the path codesign prints; the
// expected no-DR answer shows it is not read from there.
TEST_F(Signature, AFolderNamedAfterTheRequirementIsNotASignature) {
  // codesign names the bundle on standard error; its name must not count.
  const fs::path named = bundle(R"(evil/identifier "app.zarvo.desktop" and certificate root = H")" + ours_.root_digest +
                                "\".app");
  EXPECT_EQ(verify(named), "codesign produced no DR for " + named.string());
}

TEST_F(Signature, OnlyABundleThatIsThereWithoutASealIsNotSignedAtAll) {
  // codesign's answers for a running bundle, and what the updater makes of
  // each when the incoming bundle is signed under another root: "not signed
  // at all" skips the comparison, so no other state may pass for it.
  const fs::path foreign = bundle("foreign/Zarvo.app");
  sign(foreign, theirs_.identity.string(), theirs_.chain);
  const std::string different = "incoming app is signed with a different certificate; refusing update";
  const std::string seal = "Contents/_CodeSignature/CodeResources";
  const std::string signature = "Contents/_CodeSignature/CodeSignature";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // lays out the bundle at the path
    std::string reason;                         // codesign's reason, after "BUNDLE: "
    std::string verdict;                        // verify_signature with it running
  };
  // A one-file bundle properly signed with ours, which cases then break.
  const auto ours = [&](const fs::path& b) {
    make_bundle(b, {{"Zarvo", "#!/bin/sh\nexit 0\n"}});
    sign(b, ours_.identity.string(), ours_.chain);
  };
  // Signs first and then swaps one path for what by creates, so the rest of a valid signature
  // stays in place.
  const auto replace = [&](const fs::path& b, const std::string& rel, const std::function<void(const fs::path&)>& by) {
    ours(b);
    fs::remove(b / rel);
    by(b / rel);
  };
  // Only the two cases with no _CodeSignature at all, a bundle without a seal and an empty folder,
  // get "ok"; the other ten, including a missing bundle and a link to a genuine copy of the seal,
  // are refused as a different certificate.
  const Case cases[] = {
      {"not there", [](const fs::path&) {}, "No such file or directory", different},
      {"a file, not a folder", [](const fs::path& b) { write_file(b, "x"); }, "bundle format unrecognized", different},
      {"no seal", [](const fs::path& b) { make_bundle(b, {{"Zarvo", "x"}}); }, "code object is not signed at all", "ok"},
      {"an empty folder", [](const fs::path& b) { fs::create_directories(b); }, "code object is not signed at all",
       "ok"},
      {"seal a link to nothing",
       [&](const fs::path& b) { replace(b, seal, [](const fs::path& at) { fs::create_symlink("nothing", at); }); },
       "cannot read the seal: " + seal + ": a link, not a file", different},
      {"seal a link to a seal",
       [&](const fs::path& b) {
         // A byte-for-byte copy of the valid seal outside the bundle, so the refusal rests on the
         // link itself, not on its target.
         const fs::path copy = b.parent_path() / "CodeResources";
         ours(b);
         fs::copy_file(b / seal, copy);
         replace(b, seal, [&](const fs::path& at) { fs::create_symlink(copy, at); });
       },
       "cannot read the seal: " + seal + ": a link, not a file", different},
      {"seal a folder",
       [&](const fs::path& b) { replace(b, seal, [](const fs::path& at) { fs::create_directory(at); }); },
       "cannot read the seal: " + seal + ": not a file", different},
      {"seal a fifo",
       [&](const fs::path& b) { replace(b, seal, [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }); },
       "cannot read the seal: " + seal + ": not a file", different},
      {"seal folder a link",
       [&](const fs::path& b) {
         // The whole _CodeSignature folder moves out and a link replaces it, so every file inside
         // is still valid.
         const fs::path moved = b.parent_path() / "sig";
         ours(b);
         fs::rename(b / "Contents/_CodeSignature", moved);
         fs::create_directory_symlink(moved, b / "Contents/_CodeSignature");
       },
       "cannot read the seal: Contents/_CodeSignature: a link, not a folder", different},
      {"Contents a file", [](const fs::path& b) { write_file(b / "Contents", "x"); },
       "cannot read the seal: Contents: not a folder", different},
      {"signature a link to nothing",
       [&](const fs::path& b) { replace(b, signature, [](const fs::path& at) { fs::create_symlink("nothing", at); }); },
       "cannot read the signature: " + signature + ": a link, not a file", different},
      {"signature a folder",
       [&](const fs::path& b) { replace(b, signature, [](const fs::path& at) { fs::create_directory(at); }); },
       "cannot read the signature: " + signature + ": not a file", different},
  };
  // Each case gets its own parent folder; only the parent is created, so "not there" leaves the
  // bundle path missing.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path b = dir_ / ("running" + std::to_string(n++)) / "Zarvo.app";
    fs::create_directories(b.parent_path());
    c.make(b);
    // Both -d and --verify must fail the same way: exit 1, nothing on standard output, and
    // standard error ending with the bundle path, a colon and the case's reason.
    for (const char* mode : {"-d", "--verify"}) {
      std::vector<std::string> args{mode};
      if (args[0] == "-d") args.push_back("-r-");
      args.insert(args.end(), {"--", b.string()});
      auto out = run(tools().codesign.string(), args);
      EXPECT_EQ(out.status, process::ExitStatus::exited(1)) << mode;
      EXPECT_EQ(out.out, "") << mode;
      EXPECT_THAT(out.err, EndsWith(b.string() + ": " + c.reason + "\n")) << mode;
    }
    // The foreign bundle is the incoming one and b the running one.
    EXPECT_EQ(verify(foreign, b), c.verdict);
  }
}

// With an ad hoc or unsigned running bundle there is no root to compare, so an incoming bundle
// under another root passes.
TEST_F(Signature, ARunningBundleWithoutCertificateAcceptsAnyStableSignedBundle) {
  const fs::path foreign = bundle("foreign/Zarvo.app");
  sign(foreign, theirs_.identity.string(), theirs_.chain);
  const fs::path ad_hoc_running = bundle("adhoc-running/Zarvo.app");
  sign(ad_hoc_running, "-");
  EXPECT_EQ(verify(foreign, ad_hoc_running), "ok");
  EXPECT_EQ(verify(foreign, bundle("unsigned-running/Zarvo.app")), "ok");

  // ... but still not one signed under another identifier.
  const fs::path other_id = bundle("other-id/Zarvo.app");
  // Signs under theirs_ with the identifier org.example.other, which is rejected even when the
  // running bundle has no root to compare.
  auto out = run(tools().codesign.string(), {"-s", theirs_.identity.string(), "--chain", theirs_.chain.string(), "-i",
                                             "org.example.other", "--", other_id.string()});
  ASSERT_TRUE(out.status.success()) << out.err;
  EXPECT_THAT(verify(other_id, ad_hoc_running), StartsWith("incoming app is not stable-signed"));
}

// The control case shows hand_seal's seals are otherwise valid, so each refusal below rests on the
// identifier alone.
TEST_F(Signature, ASealWhoseIdentifierSigningRefusesIsNeitherShownNorVerified) {
  // The hand signer makes a valid seal under a valid identifier ...
  const fs::path control = bundle("control/Zarvo.app");
  hand_seal(control, theirs_, "app.zarvo.desktop");
  auto shown = run(tools().codesign.string(), {"-d", "-r-", "--", control.string()});
  EXPECT_EQ(shown.out, requirement("app.zarvo.desktop", theirs_.root_digest) + "\n") << shown.err;
  EXPECT_TRUE(run(tools().codesign.string(), {"--verify", "--", control.string()}).status.success());

  // ... and under identifiers that signing refuses, which codesign then
  // neither shows nor verifies.
  const std::string identifiers[] = {
      "app.zarvo.desktop\" and certificate root = H\"" + ours_.root_digest,
      "app.zarvo.desktop\\",
      "app.zarvo.desktop\t",
      "app.zarvo.desktop ",
      "app.zarvo.d\xC3\xA9sktop",
      "",
  };
  int n = 0;
  // Each identifier is first refused by signing with "invalid identifier", then hand-sealed;
  // codesign then reports "invalid identifier in seal" for both -d and --verify, so
  // verify_signature gets no requirement.
  for (const std::string& identifier : identifiers) {
    SCOPED_TRACE(identifier);
    const fs::path b = bundle("forged" + std::to_string(n++) + "/Zarvo.app");
    auto refused = run(tools().codesign.string(), {"-f", "-s", theirs_.identity.string(), "-i", identifier, "--",
                                                   b.string()});
    EXPECT_EQ(refused.status, process::ExitStatus::exited(1));
    EXPECT_EQ(refused.err, b.string() + ": invalid identifier\n");

    hand_seal(b, theirs_, identifier);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "-r-", "--", b.string()}, std::vector<std::string>{"--verify", "--", b.string()}}) {
      auto out = run(tools().codesign.string(), args);
      EXPECT_EQ(out.status, process::ExitStatus::exited(1)) << args[0];
      EXPECT_EQ(out.out, "") << args[0];
      EXPECT_THAT(out.err, EndsWith(b.string() + ": invalid identifier in seal\n")) << args[0];
    }
    EXPECT_EQ(verify(b), "codesign produced no DR for " + b.string());
  }
}

// A codesign whose answers the test chooses: `-d ... BUNDLE` prints
// BUNDLE.requirement (a file beside the bundle) and exits 0, or fails with
// BUNDLE.error (a file beside it) on standard error, or fails silently;
// --verify accepts. It stands for a platform tool that shows a seal's
// identifier as it is, which the stand-in here no longer does.
Tools codesign_showing(const fs::path& dir) {
  // Copies the default tools and swaps only codesign for a script written into dir.
  Tools t = tools();
  t.codesign = dir / "codesign-showing";
  // The loop leaves $b at the last argument, the bundle path, while $1 is the mode; under -d, exec
  // cat makes the exit status cat's, otherwise any .error text goes to standard error before exit
  // 1.
  write_file(t.codesign,
             "#!/bin/sh\n"
             "for b; do :; done\n"
             "case \"$1\" in\n"
             "  -d) [ -f \"$b.requirement\" ] && exec cat \"$b.requirement\"\n"
             "      [ -f \"$b.error\" ] && cat \"$b.error\" >&2; exit 1;;\n"
             "  *) exit 0;;\n"
             "esac\n",
             fs::perms(0755));
  return t;
}

// Feeds verify_signature chosen requirement texts. Equal roots pass in any letter case; an ad hoc
// or unsigned running bundle accepts a stable-signed incoming one; the other running answers here,
// a failed read, a missing root, another identifier or an extra clause, refuse as a different
// certificate.
TEST(VerifySignature, ComparesOnlyExactRequirements) {
  TempDir dir;
  const Tools t = codesign_showing(dir.path());
  const std::string ours(64, 'd'), theirs(64, 'e');
  // Our root appears in the text but inside the identifier's quotes; the real root clause is
  // theirs.
  const std::string forged = requirement("app.zarvo.desktop\" and certificate root = H\"" + ours, theirs);
  const std::string not_stable =
      "incoming app is not stable-signed (need identifier app.zarvo.desktop + certificate root): ";
  const std::string different = "incoming app is signed with a different certificate; refusing update";
  struct Case {
    std::string name;
    std::optional<std::string> running;  // none: codesign fails for it, with `running_error`
    std::string incoming;
    std::string want;
    // Empty means no .error file; with no running requirement either, the script fails silently.
    std::string running_error = {};
  };
  // The unsigned case's error names /x/Zarvo.app rather than the path passed, yet still counts as
  // unsigned; the modified-signature case fails too but refuses.
  const Case cases[] = {
      {"same root", requirement("app.zarvo.desktop", ours), requirement("app.zarvo.desktop", ours), "ok"},
      {"same root, other case", requirement("app.zarvo.desktop", ours),
       requirement("app.zarvo.desktop", zarvo_core::text::ascii_upper(ours)), "ok"},
      {"other root", requirement("app.zarvo.desktop", ours), requirement("app.zarvo.desktop", theirs), different},
      {"our root smuggled in the identifier", requirement("app.zarvo.desktop", ours), forged, not_stable + forged},
      {"ad hoc running bundle", "designated => cdhash H\"" + ours + "\"", requirement("app.zarvo.desktop", theirs),
       "ok"},
      {"unsigned running bundle", std::nullopt, requirement("app.zarvo.desktop", theirs), "ok",
       "Executable=/x/Zarvo.app/Contents/MacOS/Zarvo\n/x/Zarvo.app: code object is not signed at all\n"},
      {"running bundle whose signature does not verify", std::nullopt, requirement("app.zarvo.desktop", theirs),
       different, "/x/Zarvo.app: invalid signature (code or signature have been modified)\n"},
      {"running bundle that codesign fails on silently", std::nullopt, requirement("app.zarvo.desktop", theirs),
       different},
      {"running requirement naming no root", "designated => identifier \"app.zarvo.desktop\"",
       requirement("app.zarvo.desktop", theirs), different},
      {"running bundle under another identifier", requirement("org.example.other", ours),
       requirement("app.zarvo.desktop", theirs), different},
      {"running requirement of another shape", requirement("app.zarvo.desktop", ours) + " and anchor apple generic",
       requirement("app.zarvo.desktop", ours), different},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Files go beside each bundle, named by the bundle path plus .requirement or .error, where the
    // script looks; each requirement ends in a newline as codesign's output does.
    const fs::path running = dir / ("running" + std::to_string(n) + "/Zarvo.app");
    const fs::path incoming = dir / ("incoming" + std::to_string(n++) + "/Zarvo.app");
    fs::create_directories(running);
    fs::create_directories(incoming);
    if (c.running) write_file(running.string() + ".requirement", *c.running + "\n");
    if (!c.running_error.empty()) write_file(running.string() + ".error", c.running_error);
    write_file(incoming.string() + ".requirement", c.incoming + "\n");
    auto r = verify_signature(t, running, incoming);
    EXPECT_EQ(r ? "ok" : to_string(r.error()), c.want) << c.name;
  }
}

// A missing codesign binary is reported with its path and the system's reason instead of failing
// silently.
TEST_F(Signature, CodesignThatCannotStartIsReported) {
  Tools t = tools();
  t.codesign = dir_ / "no-such-codesign";
  auto dr = designated_requirement(t, running_);
  ASSERT_FALSE(dr);
  EXPECT_EQ(to_string(dr.error()), "cannot start " + t.codesign.string() + ": No such file or directory");
}

}  // namespace
}  // namespace zarvo::update
