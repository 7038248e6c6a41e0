// wss against the stand-in service with a certificate authority made for the
// test and trusted through SSL_CERT_FILE.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "zarvo_test/signal_fixture.hpp"
#include "zarvo_test/signal_service.hpp"

namespace zarvo_signal_test {
namespace {

using zarvo_core::id::Role;
using zarvo_signal::Error;

class TlsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // mkdtemp overwrites the trailing XXXXXX in place, so on success pattern names the created
    // directory; null means it failed.
    std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Builds an authority plus a server certificate and key for "localhost" under dir_; the second
    // set lives under "other" and only its authority file is kept.
    pki_ = zarvo_test::make_test_pki(dir_, "localhost");
    // An unrelated authority, to stand for a certificate nobody here trusts.
    other_ca_ = zarvo_test::make_test_pki(dir_ / "other", "localhost").ca_cert;
  }
  void TearDown() override {
    ClientTest::TearDown();
    // Removes both certificate sets with the temporary directory.
    std::filesystem::remove_all(dir_);
  }

  zarvo_test::ServiceOptions tls_options() const {
    zarvo_test::ServiceOptions o;
    o.tls_cert = pki_.server_cert;
    o.tls_key = pki_.server_key;
    return o;
  }

  std::filesystem::path dir_;
  zarvo_test::TestPki pki_;
  std::filesystem::path other_ca_;
};

TEST_F(TlsTest, JoinsOverTlsWithTheHostNameAsServerName) {
  ::setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
  // The client trusts the test authority only through the SSL_CERT_FILE set just above, so it must
  // be set before connecting.
  zarvo_test::SignalService service{tls_options()};
  const std::string base = fmt::format("wss://localhost:{}", service.port());
  auto host = run(zarvo_signal::join_room(base, room(), "host", fast()));
  ASSERT_TRUE(host.has_value()) << to_string(host.error());
  EXPECT_EQ(host->second.role, Role::Host);
  auto guest = run(zarvo_signal::join_room(base, room(), "ana", fast()));
  ASSERT_TRUE(guest.has_value()) << to_string(guest.error());
  auto joined = run(receive_within(host->first.rx, 5s));
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(std::holds_alternative<ServerMsg::PeerJoined>(*joined));
  // Both joins connected to "localhost" in the URL, so the service recorded that server name
  // twice.
  EXPECT_EQ(service.log().server_names, (std::vector<std::string>{"localhost", "localhost"}));
  EXPECT_EQ(sink_->texts_starting("signaling tcp ").front(),
            fmt::format("signaling tcp 127.0.0.1:{} (sni=localhost)", service.port()));
}

TEST_F(TlsTest, RefusesACertificateThatDoesNotProveTheServer) {
  struct Case {
    const char* name;
    const char* host;            // in the URL
    bool trust_test_ca;          // else another authority is trusted
  };
  // The first case fails on the name, since the certificate is for localhost and not 127.0.0.1.
  // The second case fails on trust, since only the unrelated authority is trusted.
  const Case cases[] = {
      {"certificate for another host name", "127.0.0.1", true},
      {"certificate from an unknown authority", "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", (c.trust_test_ca ? pki_.ca_cert : other_ca_).c_str(), 1);
    zarvo_test::SignalService service{tls_options()};
    auto conn = run(zarvo_signal::connect(fmt::format("wss://{}:{}", c.host, service.port()), room(), fast()));
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(std::holds_alternative<Error::WebSocket>(conn.error().value()));
    EXPECT_NE(to_string(conn.error()).find("certificate verify failed"), std::string::npos) << to_string(conn.error());
    // Verification fails during the TLS handshake, so the service never sees a WebSocket
    // handshake.
    EXPECT_EQ(service.log().handshakes, 0U);
  }
}

}  // namespace
}  // namespace zarvo_signal_test
