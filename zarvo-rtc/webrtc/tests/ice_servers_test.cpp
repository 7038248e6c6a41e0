// Which ICE server URIs the stack looks up before webrtcbin gets them, and
// the URI it then gives: the host alone is replaced, credentials, port and
// transport stay. And a name whose lookup thread cannot start.
#include "ice_servers.hpp"

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zarvo_core/log.hpp"

namespace zarvo_rtc::webrtc::detail {
namespace {

TEST(IceServers, HostsToLookUpAndTheUrisGivenAtTheirAddress) {
  struct Case {
    std::string uri;
    std::optional<std::string> host;  // none: webrtcbin gets the URI as it is
    std::string address;
    std::string given;
  };
  const Case cases[] = {
      {"stun://stun.l.google.com:19302", "stun.l.google.com", "192.0.2.7", "stun://192.0.2.7:19302"},
      {"stun://stun.example.org", "stun.example.org", "192.0.2.7", "stun://192.0.2.7"},
      {"stun://stun.example.org:3478", "stun.example.org", "2001:db8::7", "stun://[2001:db8::7]:3478"},
      {"turn://us%40er:p%3Ass@turn.example.org:3478?transport=udp", "turn.example.org", "192.0.2.9",
       "turn://us%40er:p%3Ass@192.0.2.9:3478?transport=udp"},
      {"turn://:@turn.example.org?transport=udp", "turn.example.org", "192.0.2.9", "turn://:@192.0.2.9?transport=udp"},
      // Addresses already, and TLS, which needs the name.
      {"stun://192.0.2.1:3478", std::nullopt, "", ""},
      {"stun://[2001:db8::1]:3478", std::nullopt, "", ""},
      {"turn://user:pass@192.0.2.1:3478?transport=udp", std::nullopt, "", ""},
      {"turns://user:pass@turn.example.org:5349", std::nullopt, "", ""},
      // Nothing to look up.
      {"stun://", std::nullopt, "", ""},
      {"stun://:3478", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(lookup_host(c.uri), c.host);
    if (c.host) {
      EXPECT_EQ(with_address(c.uri, c.address), c.given);
    }
  }
}

// How lookups start, replaced for one test; the real start is back after it.
class ReplacedLookupStart {
 public:
  explicit ReplacedLookupStart(LookupStart start) : real_(replace_lookup_start(std::move(start))) {}
  ~ReplacedLookupStart() { replace_lookup_start(std::move(real_)); }
  ReplacedLookupStart(const ReplacedLookupStart&) = delete;
  ReplacedLookupStart& operator=(const ReplacedLookupStart&) = delete;

 private:
  LookupStart real_;
};

// Lookups whose log records the test reads.
class IceServerLookup : public ::testing::Test {
 protected:
  void SetUp() override { zarvo_core::log::set_sinks({log_}); }
  void TearDown() override { zarvo_core::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}); }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& record : log_->last_raw()) {
      if (record.level == spdlog::level::warn) out.emplace_back(record.payload.begin(), record.payload.end());
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

// A name no earlier test of this process has looked up: the table of answers
// is the process's, and it would answer a name an earlier run of the same
// test found (--gtest_repeat) at once, without a lookup. An address literal:
// its lookup asks no name server and answers with the address itself.
std::string name_of_its_own() {
  static int names = 0;
  ++names;
  return "127.0." + std::to_string(names / 256) + "." + std::to_string(names % 256);
}

// A name whose lookup thread cannot start (std::thread throws) is not left
// pending: the caller gets no exception and its callback at once, and the
// next call starts a lookup again, which answers as any lookup does.
TEST_F(IceServerLookup, AThreadThatCannotStartLeavesTheNameToTheNextCall) {
  int starts = 0;
  bool refuse = true;
  std::function<void()> held;
  const ReplacedLookupStart replaced([&](std::function<void()> run) {
    ++starts;
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    held = std::move(run);
  });
  const std::string host = name_of_its_own();
  using Known = std::optional<std::optional<std::string>>;

  int first_answers = 0;
  Known known;
  EXPECT_NO_THROW(known = address_of(host, [&] { ++first_answers; }));
  EXPECT_EQ(known, std::nullopt);
  EXPECT_EQ(first_answers, 1) << "nobody waits for a lookup that never began";
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"ICE server " + host + " not looked up: Resource temporarily unavailable"});

  refuse = false;
  int second_answers = 0;
  EXPECT_EQ(address_of(host, [&] { ++second_answers; }), std::nullopt);
  EXPECT_EQ(starts, 2) << "the name was left pending";
  EXPECT_EQ(address_of(host), std::nullopt);
  EXPECT_EQ(starts, 2) << "a second lookup of a name being looked up";
  EXPECT_EQ(second_answers, 0);

  ASSERT_TRUE(held);
  held();  // the lookup, here rather than on a thread of its own
  EXPECT_EQ(second_answers, 1);
  EXPECT_EQ(first_answers, 1);
  EXPECT_EQ(address_of(host), Known(std::optional<std::string>(host)));
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace zarvo_rtc::webrtc::detail
