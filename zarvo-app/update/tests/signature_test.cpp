// Signature checks with the codesign stand-in and certificates made here.
#include "zarvo/update/signature.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_support.hpp"
#include "zarvo_test/test_pki.hpp"

namespace zarvo::update {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
using namespace zarvo_update_test;

TEST(CertificateRoot, TakesTheQuotedDigestInLowerCase) {
  struct Case {
    std::string_view requirement;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"(designated => identifier "app.zarvo.desktop" and certificate root = H"ABCdef01")", "abcdef01"},
      {R"(x certificate root = H"" y)", ""},
      {R"(certificate root = H"12" and certificate root = H"34")", "12"},
      {R"(designated => identifier "app.zarvo.desktop" and certificate root = H"abc)", std::nullopt},
      {R"(certificate root = "abc")", std::nullopt},
      {R"(designated => cdhash H"abc")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(certificate_root(c.requirement), c.want) << c.requirement;
}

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
    make_bundle(b, {{"Zarvo", "#!/bin/sh\nexit 0\n"}, {"ffmpeg", "ffmpeg"}, {"zarvo-sck-audio", "helper"}});
    return b;
  }
  std::string verify(const fs::path& incoming, const fs::path& running) {
    auto r = verify_signature(tools(), running, incoming);
    return r ? "ok" : to_string(r.error());
  }
  std::string verify(const fs::path& incoming) { return verify(incoming, running_); }

  TempDir dir_;
  zarvo_test::SigningPki ours_, theirs_;
  fs::path running_;
};

TEST_F(Signature, RequirementNamesTheIdentifierAndTheRoot) {
  auto dr = designated_requirement(tools(), running_);
  ASSERT_TRUE(dr) << to_string(dr.error());
  EXPECT_EQ(*dr, R"(designated => identifier "app.zarvo.desktop" and certificate root = H")" + ours_.root_digest + "\"");
  EXPECT_EQ(certificate_root(*dr), ours_.root_digest);
}

TEST_F(Signature, AcceptsABundleSignedWithTheSameRoot) {
  const fs::path incoming = bundle("new/Zarvo.app");
  sign(incoming, ours_.identity.string(), ours_.chain);
  EXPECT_EQ(verify(incoming), "ok");
}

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

TEST_F(Signature, AFolderNamedAfterTheRequirementIsNotASignature) {
  // codesign names the bundle on standard error; its name must not count.
  const fs::path named = bundle(R"(evil/identifier "app.zarvo.desktop" and certificate root = H")" + ours_.root_digest +
                                "\".app");
  EXPECT_EQ(verify(named), "codesign produced no DR for " + named.string());
}

TEST_F(Signature, ARunningBundleWithoutCertificateAcceptsAnyStableSignedBundle) {
  const fs::path foreign = bundle("foreign/Zarvo.app");
  sign(foreign, theirs_.identity.string(), theirs_.chain);
  const fs::path ad_hoc_running = bundle("adhoc-running/Zarvo.app");
  sign(ad_hoc_running, "-");
  EXPECT_EQ(verify(foreign, ad_hoc_running), "ok");
  EXPECT_EQ(verify(foreign, bundle("unsigned-running/Zarvo.app")), "ok");

  // ... but still not one signed under another identifier.
  const fs::path other_id = bundle("other-id/Zarvo.app");
  auto out = run(tools().codesign.string(), {"-s", theirs_.identity.string(), "--chain", theirs_.chain.string(), "-i",
                                             "org.example.other", "--", other_id.string()});
  ASSERT_TRUE(out.status.success()) << out.err;
  EXPECT_THAT(verify(other_id, ad_hoc_running), StartsWith("incoming app is not stable-signed"));
}

TEST_F(Signature, CodesignThatCannotStartIsReported) {
  Tools t = tools();
  t.codesign = dir_ / "no-such-codesign";
  auto dr = designated_requirement(t, running_);
  ASSERT_FALSE(dr);
  EXPECT_EQ(to_string(dr.error()), "cannot start " + t.codesign.string() + ": No such file or directory");
}

}  // namespace
}  // namespace zarvo::update
