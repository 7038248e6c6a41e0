#pragma once
// Throw-away certificate authorities for tests: one for TLS servers, one for
// signing application bundles.
#include <filesystem>
#include <string>
#include <string_view>

namespace zarvo_test {

// A certificate authority and a server certificate for `host_name` signed by
// it, written as PEM into `dir`: ca.pem, server.pem (chain), server.key.
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& host_name);

// A root certificate authority and code-signing certificates issued by it,
// written as PEM into `dir`: root.pem, identity.pem (signing certificate and
// its private key), chain.pem (the root, to ship inside a signature), and
// ended-identity.pem (a second signing certificate of the same root whose
// validity ended yesterday, as a release's certificate does in time).
struct SigningPki {
  std::filesystem::path root_cert;
  std::filesystem::path identity;
  std::filesystem::path chain;
  // SHA-256 of the root certificate's DER bytes, 64 lower-case hex digits.
  std::string root_digest;
  std::filesystem::path ended_identity;
};
SigningPki make_signing_pki(const std::filesystem::path& dir, const std::string& common_name);

// A detached CMS signature (DER) over `content` by the PKI's signing
// certificate, carrying the chain: what a code signature holds, made here
// without any tool's checks on what is signed.
std::string sign_detached(const SigningPki& pki, std::string_view content);

}  // namespace zarvo_test
