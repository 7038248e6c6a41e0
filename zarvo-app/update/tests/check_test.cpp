// The check against a real HTTPS server on loopback whose certificate comes
// from an authority made for the test.
#include "zarvo/update/check.hpp"

#include <stdlib.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_support.hpp"
#include "zarvo_test/file_server.hpp"
#include "zarvo_test/test_pki.hpp"

namespace zarvo::update {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zarvo_test::Route;
using zarvo_update_test::TempDir;

// Each test gets a fresh directory, an authority and a localhost server certificate made under it,
// an HTTPS file server using that certificate, and settings that trust only that authority.
class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PKI has to exist before the server, which is built from its certificate and key; ca_file
    // then points at the same authority.
    pki_ = zarvo_test::make_test_pki(dir_ / "pki", "localhost");
    server_ = std::make_unique<zarvo_test::FileServer>(zarvo_test::FileServer::Tls{pki_.server_cert, pki_.server_key});
    settings_.ca_file = pki_.ca_cert;
    // Bounds every fetch so a hung request fails instead of stalling the suite.
    settings_.manifest_deadline = 2s;
  }
  // point_at writes the process environment, so the URL is cleared after every test or it would
  // leak into the next one.
  void TearDown() override { ::unsetenv("ZARVO_UPDATE_URL"); }

  void serve_manifest(std::string body) {
    server_->set("/latest.json", Route::ok(std::move(body), "application/json"));
    point_at("/latest.json");
  }
  // Tests steer the fetch only through ZARVO_UPDATE_URL, overwritten here on each call.
  void point_at(const std::string& path) { ::setenv("ZARVO_UPDATE_URL", server_->url(path).c_str(), 1); }
  // Folds the result into one string, "ok" or the error text, so a case is a single comparison.
  std::string fetch_error() {
    auto m = fetch_manifest(settings_);
    return m ? "ok" : to_string(m.error());
  }

  // Declared first, so it is built before and destroyed after the PKI and server that use files
  // under it.
  TempDir dir_;
  zarvo_test::TestPki pki_;
  std::unique_ptr<zarvo_test::FileServer> server_;
  Settings settings_;
};

TEST(ManifestUrl, FromTheEnvironmentOrTheBuiltInWatchOrigin) {
  const std::string fallback = "https://signal.zarvo.app/updates/latest.json";
  struct Case {
    const char* update_url;  // nullptr: unset
    std::string want;
  };
  // Surrounding white space is trimmed; a value that is empty after trimming, or not valid UTF-8,
  // falls back to the built-in URL rather than failing.
  const Case cases[] = {
      {nullptr, fallback},
      {" \t https://updates.test/m.json \n", "https://updates.test/m.json"},
      {"\xE2\x80\x83" "http://a.test/x" "\xC2\xA0", "http://a.test/x"},  // Unicode white space
      {"   ", fallback},
      {"", fallback},
      {"http://a.test/\xFF", fallback},  // not valid UTF-8
  };
  ::setenv("ZARVO_SIGNAL_URL", "ws://192.0.2.7:8787", 1);  // never moves the manifest
  for (const auto& c : cases) {
    if (c.update_url != nullptr) {
      ::setenv("ZARVO_UPDATE_URL", c.update_url, 1);
    } else {
      ::unsetenv("ZARVO_UPDATE_URL");
    }
    EXPECT_EQ(manifest_url(), c.want) << (c.update_url ? c.update_url : "(unset)");
  }
  ::unsetenv("ZARVO_UPDATE_URL");
  ::unsetenv("ZARVO_SIGNAL_URL");
}

// The macos asset counts even with an empty sha256. The second half trusts only an unrelated
// authority, so the unchanged server must now fail with a certificate error.
TEST_F(Check, FetchReadsTheManifestOverVerifiedTls) {
  serve_manifest(R"({"version":"0.2.0","macos":{"url":"https://x.test/a.tgz","sha256":""}})");
  auto m = fetch_manifest(settings_);
  ASSERT_TRUE(m) << to_string(m.error());
  EXPECT_EQ(m->version, "0.2.0");
  ASSERT_NE(m->macos_asset(), nullptr);

  // The same server is refused when its authority is not trusted.
  settings_.ca_file = zarvo_test::make_test_pki(dir_ / "other", "localhost").ca_cert;
  EXPECT_THAT(fetch_error(), HasSubstr("certificate"));
}

// Every route is registered first, then the environment moves between them; /gone is never
// registered, so the server answers it with 404.
TEST_F(Check, FetchFailureTexts) {
  server_->set("/moved", Route::redirect(302, server_->url("/gone")));
  server_->set("/moved-ok", Route::redirect(301, server_->url("/latest.json")));
  server_->set("/latest.json", Route::ok(R"({"version":"0.2.0"})"));
  server_->set("/to-file", Route::redirect(302, "file:///etc/passwd"));
  // One byte past the limit; the expected text below names 1048576, so this test assumes that
  // default for max_manifest_bytes.
  server_->set("/big", Route::ok(std::string(settings_.max_manifest_bytes + 1, ' ')));
  server_->set("/not-json", Route::ok("<html>hi</html>", "text/html"));
  server_->set("/latin1", Route::ok("{\"version\":\"\xE9\"}"));

  point_at("/gone");
  EXPECT_EQ(fetch_error(), server_->url("/gone") + ": status code 404");
  point_at("/moved");
  // After a redirect, the error names the final URL and appends the one the fetch started from.
  EXPECT_EQ(fetch_error(), server_->url("/gone") + ": status code 404 (redirected from " + server_->url("/moved") + ")");
  point_at("/moved-ok");
  EXPECT_EQ(fetch_error(), "ok");
  point_at("/to-file");
  EXPECT_THAT(fetch_error(), HasSubstr("not supported"));  // only http and https, also across redirects
  ::setenv("ZARVO_UPDATE_URL", "file:///etc/passwd", 1);
  EXPECT_THAT(fetch_error(), HasSubstr("not supported"));
  point_at("/big");
  EXPECT_EQ(fetch_error(), "response larger than 1048576 bytes");
  point_at("/not-json");
  EXPECT_EQ(fetch_error(), "expected value at line 1 column 1");
  point_at("/latin1");
  EXPECT_EQ(fetch_error(), "response body is not valid UTF-8");
}

// The route stalls for 10s against a 300ms deadline; the 5s bound leaves room for slow machines
// yet proves the fetch did not wait out the stall.
TEST_F(Check, FetchGivesUpAtTheDeadline) {
  server_->set("/slow", Route::ok(R"({"version":"9"})").stalled(10s));
  point_at("/slow");
  settings_.manifest_deadline = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(fetch_error(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// 0.1.9 and 0.1.8 are not newer while 0.1.10 is, so version parts compare as numbers: as text
// "0.1.10" would sort before "0.1.9". A windows asset alone, null assets or a missing version
// leave Idle; unknown fields such as channel are ignored.
TEST_F(Check, MarksANewerVersionWithAMacosAssetAvailable) {
  struct Case {
    std::string manifest;
    UpdateStatus status;
    std::string version;
  };
  const std::string asset = R"({"url":"https://x.test/a.tgz","sha256":""})";
  const Case cases[] = {
      {R"({"version":"0.1.10","macos_app":)" + asset + "}", UpdateStatus::Available, "0.1.10"},
      {R"({"version":"0.2.0","macos":)" + asset + R"(,"channel":"beta"})", UpdateStatus::Available, "0.2.0"},
      {R"({"version":"0.1.9","macos_app":)" + asset + "}", UpdateStatus::Idle, ""},
      {R"({"version":"0.1.8","macos_app":)" + asset + "}", UpdateStatus::Idle, ""},
      {R"({"version":"0.2.0","windows":)" + asset + "}", UpdateStatus::Idle, ""},
      {R"({"version":"1.0.0","macos":null,"macos_app":null})", UpdateStatus::Idle, ""},
      {R"({"macos_app":)" + asset + "}", UpdateStatus::Idle, ""},
  };
  for (const auto& c : cases) {
    serve_manifest(c.manifest);
    auto state = std::make_shared<UpdateState>();
    check_for_update(state, settings_);
    const auto got = state->snapshot();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status) << c.manifest;
    EXPECT_EQ(got->version, c.version) << c.manifest;
  }
}

// A fetch failure leaves Idle and reports nothing. Once a holder throws inside with, the state
// stays poisoned: check_for_update does not throw, status() gives nullopt and with() returns
// false.
TEST_F(Check, FailuresAreSilentAndLeaveTheStateAlone) {
  point_at("/missing");
  auto state = std::make_shared<UpdateState>();
  check_for_update(state, settings_);
  EXPECT_EQ(state->status(), UpdateStatus::Idle);

  // A poisoned lock is left alone.
  serve_manifest(R"({"version":"0.1.10","macos":{"url":"u","sha256":""}})");
  EXPECT_THROW(state->with([](UpdateFields&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  check_for_update(state, settings_);
  EXPECT_EQ(state->status(), std::nullopt);
  EXPECT_FALSE(state->with([](UpdateFields&) {}));
}

// start_check returns before the result is in, so the test polls up to 500 times at 10ms, about
// 5s, stopping early on Available.
TEST_F(Check, StartCheckRunsOnItsOwnThread) {
  serve_manifest(R"({"version":"0.1.10","macos":{"url":"u","sha256":""}})");
  auto state = std::make_shared<UpdateState>();
  start_check(state, settings_);
  for (int i = 0; i < 500 && state->status() != UpdateStatus::Available; ++i) std::this_thread::sleep_for(10ms);
  const auto got = state->snapshot();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, UpdateStatus::Available);
  EXPECT_EQ(got->version, "0.1.10");
}

}  // namespace
}  // namespace zarvo::update
