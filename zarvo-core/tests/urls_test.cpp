/*
 * Tests the URL helpers: signal_url reads ZARVO_SIGNAL_URL, trims surrounding whitespace and falls
 * back to DEFAULT_SIGNAL_URL when the value is unset, blank or not UTF-8, while watch_origin turns
 * a signal URL into a web origin. The SignalUrl fixture records the variable in SetUp and puts it
 * back or unsets it in TearDown.
 */
#include "zarvo_core/urls.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using zarvo_core::urls::DEFAULT_SIGNAL_URL;
using zarvo_core::urls::signal_url;
using zarvo_core::urls::watch_origin;

// Each test case runs in its own process; the fixture still restores the
// variable so that the cases inside one test stay independent.
class SignalUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty optional means the variable was unset, so TearDown unsets it rather than setting an
    // empty value.
    if (const char* v = std::getenv("ZARVO_SIGNAL_URL")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("ZARVO_SIGNAL_URL", saved_->c_str(), 1);
    } else {
      unsetenv("ZARVO_SIGNAL_URL");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(SignalUrl, EnvironmentOrDefault) {
  struct Case {
    std::optional<std::string> env;
    std::string url;
  };
  // Trimming covers Unicode spaces such as U+00A0, U+3000 and U+2003, not just ASCII. One invalid
  // byte such as 0xFF makes the whole value fall back to the default.
  const Case cases[] = {
      {std::nullopt, std::string{DEFAULT_SIGNAL_URL}},
      {"", std::string{DEFAULT_SIGNAL_URL}},
      {"   ", std::string{DEFAULT_SIGNAL_URL}},
      {" \u00A0\u3000\n", std::string{DEFAULT_SIGNAL_URL}},
      {"  ws://192.0.2.7:8787 \n", "ws://192.0.2.7:8787"},
      {"\u2003wss://example.test/base/\u00A0", "wss://example.test/base/"},
      {"not a url", "not a url"},  // checked later, by the client
      {"ws://192.0.2.7/\xFF", std::string{DEFAULT_SIGNAL_URL}},  // not UTF-8
  };
  for (const auto& c : cases) {
    // Each case sets or clears the variable itself, so no case depends on the one before it.
    if (c.env) {
      setenv("ZARVO_SIGNAL_URL", c.env->c_str(), 1);
    } else {
      unsetenv("ZARVO_SIGNAL_URL");
    }
    EXPECT_EQ(signal_url(), c.url) << (c.env ? *c.env : "(unset)");
  }
}

TEST(DefaultSignalUrl, IsABareSecureOrigin) {
  const std::string_view url = DEFAULT_SIGNAL_URL;
  ASSERT_TRUE(url.starts_with("wss://"));
  const std::string_view host = url.substr(6);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_of(":/?# "), std::string_view::npos);
  EXPECT_EQ(watch_origin(url), "https://" + std::string{host});
}

TEST(WatchOrigin, MapsSchemeAndTrims) {
  struct Case {
    std::string url;
    std::string origin;
  };
  const Case cases[] = {
      {"  wss://192.0.2.7/base/ \n", "https://192.0.2.7/base"},
      {"ws://192.0.2.7:8787///", "http://192.0.2.7:8787"},
      {"https://192.0.2.7/", "https://192.0.2.7"},
      {"http://192.0.2.7:80/a", "http://192.0.2.7:80/a"},
      {"WSS://192.0.2.7", "WSS://192.0.2.7"},
      {"192.0.2.7/x/", "192.0.2.7/x"},
      {"\u00A0ws://h/\u3000", "http://h"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch_origin(c.url), c.origin) << c.url;
  }
}

}  // namespace
