// Throw-away certificate authorities: TLS server certificates and code-signing ones.
#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "zarvo_test/test_pki.hpp"

namespace zarvo_test {
namespace {

// Lets unique_ptr release each OpenSSL object with the free function given as a template argument.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
// A certificate stack needs its own deleter: sk_X509_pop_free frees every certificate in it, then
// the stack itself.
struct CertsFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Certs = std::unique_ptr<STACK_OF(X509), CertsFree>;

// Turns any failed OpenSSL step into an exception that names the step, so the make functions
// return only when every step succeeded.
void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string{"test pki: "} + what);
  }
}

// Each call makes a fresh EC key on the P-256 curve.
Key new_key() {
  Key key{EVP_EC_gen("P-256")};
  check(key != nullptr, "key");
  return key;
}

// The context ties issuer and subject together, so "hash" and "keyid:always" can be computed from
// their public keys. X509_add_ext stores a copy, so the extension built here is freed afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// When a certificate is valid, in seconds from now.
struct Validity {
  // Starts an hour before now (-3600 s) and ends seven days after (7 * 24 * 3600 = 604800 s).
  long not_before = -3600;
  long not_after = 7L * 24 * 3600;
};
// Valid for a month, ended a day ago.
constexpr Validity ENDED{-31L * 24 * 3600, -24L * 3600};

// A certificate for `subject_key`, signed by `issuer_key` (itself when no issuer).
Cert new_cert(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer, long serial,
              Validity validity = {}) {
  Cert cert{X509_new()};
  check(cert != nullptr, "certificate");
  // Version value 2 stands for X.509 v3, the version that can hold the extensions added here and
  // by callers.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // Without an issuer the certificate is its own: its issuer name is its subject name, and both
  // key identifiers come from its own key.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Returned unsigned: callers add their remaining extensions first and sign last, because a
  // signature covers only what is already in the certificate.
  return cert;
}

// Writes a certificate, a key, or both into one PEM file, certificate first; sign_detached reads
// an identity file back in that order.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open output");
  bool ok = true;
  if (cert != nullptr) {
    ok = PEM_write_X509(f, cert) == 1;
  }
  if (key != nullptr) {
    // The private key is written with no cipher and no passphrase.
    ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
  std::fclose(f);
  // The file is closed even after a failed write, and only then is the error thrown.
  check(ok, "write");
}

Cert new_ca(EVP_PKEY* key, const std::string& common_name) {
  // A CA always takes serial 1; the certificates issued below use 2 and 3.
  Cert ca = new_cert(key, common_name, nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(ca.get(), key, EVP_sha256()) > 0, "sign ca");
  return ca;
}

// Each digest byte becomes two lower-case hex digits, high nibble first, e.g. 0x3c gives "3c";
// SHA-256 gives 32 bytes, hence 64 characters.
std::string der_sha256(X509* cert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  check(X509_digest(cert, EVP_sha256(), md.data(), &len) == 1, "digest");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::string& host_name) {
  std::filesystem::create_directories(dir);
  Key ca_key = new_key();
  Cert ca = new_ca(ca_key.get(), "zarvo test ca");

  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), host_name, ca.get(), 2);
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // The host name goes in as a DNS subject alternative name, e.g. "localhost" becomes
  // "DNS:localhost".
  add_extension(server.get(), ca.get(), NID_subject_alt_name, ("DNS:" + host_name).c_str());
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(pki.ca_cert, ca.get(), nullptr);
  write_pem(pki.server_cert, server.get(), nullptr);
  write_pem(pki.server_key, nullptr, server_key.get());
  return pki;
}

SigningPki make_signing_pki(const std::filesystem::path& dir, const std::string& common_name) {
  std::filesystem::create_directories(dir);
  Key root_key = new_key();
  Cert root = new_ca(root_key.get(), common_name + " root");

  // Both signing certificates share the root and its key; they differ only in their own key,
  // serial and validity.
  auto new_signer = [&](EVP_PKEY* key, long serial, Validity validity) {
    Cert signer = new_cert(key, common_name, root.get(), serial, validity);
    add_extension(signer.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(signer.get(), root.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(signer.get(), root.get(), NID_ext_key_usage, "codeSigning");
    check(X509_sign(signer.get(), root_key.get(), EVP_sha256()) > 0, "sign signer");
    return signer;
  };
  Key signer_key = new_key();
  Cert signer = new_signer(signer_key.get(), 2, {});
  Key ended_key = new_key();
  Cert ended = new_signer(ended_key.get(), 3, ENDED);

  SigningPki pki{dir / "root.pem", dir / "identity.pem", dir / "chain.pem", der_sha256(root.get()),
                 dir / "ended-identity.pem"};
  write_pem(pki.root_cert, root.get(), nullptr);
  write_pem(pki.identity, signer.get(), signer_key.get());
  // The chain file holds only the root, the same certificate as root.pem.
  write_pem(pki.chain, root.get(), nullptr);
  write_pem(pki.ended_identity, ended.get(), ended_key.get());
  return pki;
}

std::string sign_detached(const SigningPki& pki, std::string_view content) {
  Bio identity{BIO_new_file(pki.identity.c_str(), "r")};
  check(identity != nullptr, "open identity");
  // The certificate is read before the key, in the order write_pem wrote them into the identity
  // file.
  Cert cert{PEM_read_bio_X509(identity.get(), nullptr, nullptr, nullptr)};
  Key key{PEM_read_bio_PrivateKey(identity.get(), nullptr, nullptr, nullptr)};
  check(cert != nullptr && key != nullptr, "read identity");
  Bio chain_in{BIO_new_file(pki.chain.c_str(), "r")};
  check(chain_in != nullptr, "open chain");
  Certs chain{sk_X509_new_null()};
  while (X509* c = PEM_read_bio_X509(chain_in.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
  // Reading past the last certificate leaves an end-of-file error on OpenSSL's error queue.
  // Clearing it keeps that entry from being taken for a failure of a later call.
  ERR_clear_error();  // the end of the chain file
  Bio data{BIO_new_mem_buf(content.data(), static_cast<int>(content.size()))};
  // CMS_DETACHED leaves the content out of the signature; CMS_BINARY signs the bytes as given,
  // with no text line-ending conversion.
  Cms cms{CMS_sign(cert.get(), key.get(), chain.get(), data.get(), CMS_DETACHED | CMS_BINARY)};
  check(cms != nullptr, "cms sign");
  Bio out{BIO_new(BIO_s_mem())};
  check(i2d_CMS_bio(out.get(), cms.get()) == 1, "cms write");
  char* p = nullptr;
  // The pointer refers to memory owned by the BIO, so the bytes are copied into the string before
  // out is freed.
  const long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace zarvo_test
