// codesign: signs and checks application bundles on this platform.
//
//   codesign -s IDENTITY [-i IDENTIFIER] [--chain PEM] [-f] [--] BUNDLE
//       Seals BUNDLE. IDENTITY is a PEM file with the signing certificate and
//       its private key, or "-" for an ad hoc seal (no certificate). --chain
//       adds certificates (intermediates, the root) to the signature.
//   codesign -d -r- [--] BUNDLE
//       Prints the designated requirement on standard output when the seal's
//       signature is valid, its signer chains to the root it carries (at any
//       date: see display_requirement) and its identifier is one that
//       signing accepts:
//         designated => identifier "ID" and certificate root = H"<sha256 of the root's DER>"
//       or, for an ad hoc seal, designated => cdhash H"<sha256 of the list>".
//   codesign --verify [--] BUNDLE   (also -v)
//       Checks the signature, its chain at today's date, the identifier and
//       every entry of the bundle against the list.
//
// Exit status 0 on success, 1 when a bundle fails, 2 for a usage error.
// Failures go to standard error as "BUNDLE: reason". The reason is "code
// object is not signed at all" only for a bundle folder that is there and
// has no seal; a path that is not there gives "No such file or directory",
// and a seal that is there but cannot be read a reason of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "seal.hpp"
#include "zarvo_core/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = zarvo_platform::codesign;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
struct CertsFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Certs = std::unique_ptr<STACK_OF(X509), CertsFree>;

// The application's signing identifier, used when -i names none.
constexpr std::string_view DEFAULT_IDENTIFIER = "app.zarvo.desktop";

int fail(const fs::path& bundle, std::string_view reason) {
  std::fprintf(stderr, "%s: %.*s\n", bundle.c_str(), static_cast<int>(reason.size()), reason.data());
  return 1;
}

int usage() {
  std::fputs(
      "usage: codesign -s IDENTITY [-i IDENTIFIER] [--chain PEM] [-f] [--] BUNDLE\n"
      "       codesign -d -r- [--] BUNDLE\n"
      "       codesign --verify [--] BUNDLE\n",
      stderr);
  return 2;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (f.bad()) return std::nullopt;
  return s;
}

bool write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f.flush());
}

std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Bio memory_bio(std::string_view bytes) { return Bio{BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))}; }

// ---- signing ----------------------------------------------------------------

int sign(const fs::path& bundle, const std::string& identity, std::string_view identifier,
         const std::optional<fs::path>& chain, bool force) {
  if (!cs::valid_identifier(identifier)) return fail(bundle, "invalid identifier");
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(bundle / "Contents", ec))) return fail(bundle, "bundle format unrecognized");
  if (!force && fs::exists(fs::symlink_status(bundle / cs::RESOURCES_FILE, ec))) return fail(bundle, "is already signed");
  fs::remove_all(bundle / cs::SIGNATURE_DIR, ec);

  auto list = cs::seal(bundle, identifier);
  if (!list) return fail(bundle, list.error());

  std::string signature;
  if (identity != "-") {
    auto pem = read_file(identity);
    if (!pem) return fail(bundle, "cannot read identity " + identity);
    Bio in = memory_bio(*pem);
    Cert cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)};
    in = memory_bio(*pem);
    Key key{PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr)};
    if (!cert || !key) return fail(bundle, "identity " + identity + " needs a certificate and its private key");
    Certs extra{sk_X509_new_null()};
    if (chain) {
      auto chain_pem = read_file(*chain);
      if (!chain_pem) return fail(bundle, "cannot read chain " + chain->string());
      Bio cin = memory_bio(*chain_pem);
      while (X509* c = PEM_read_bio_X509(cin.get(), nullptr, nullptr, nullptr)) sk_X509_push(extra.get(), c);
      ERR_clear_error();
    }
    Bio data = memory_bio(*list);
    Cms cms{CMS_sign(cert.get(), key.get(), extra.get(), data.get(), CMS_DETACHED | CMS_BINARY)};
    if (!cms) return fail(bundle, "signing failed: " + openssl_error());
    Bio out{BIO_new(BIO_s_mem())};
    if (i2d_CMS_bio(out.get(), cms.get()) != 1) return fail(bundle, "signing failed: " + openssl_error());
    char* p = nullptr;
    const long n = BIO_get_mem_data(out.get(), &p);
    signature.assign(p, static_cast<std::size_t>(n));
  }

  fs::create_directories(bundle / cs::SIGNATURE_DIR, ec);
  if (ec) return fail(bundle, ec.message());
  if (!write_file(bundle / cs::RESOURCES_FILE, *list)) return fail(bundle, "cannot write the seal");
  if (!signature.empty() && !write_file(bundle / cs::SIGNATURE_FILE, signature)) {
    return fail(bundle, "cannot write the signature");
  }
  return 0;
}

// ---- checking ---------------------------------------------------------------

struct Signed {
  std::string resources;
  // Absent for an ad hoc seal.
  std::optional<std::string> root_digest;
};

// Whether the signer's chain must be valid today, or only well formed.
enum class Dates { Checked, Ignored };

// Whether `bundle` is a folder that could carry a seal. The path may be a
// link to one (an installed application often is); a path that is not there
// fails with the system's words, "No such file or directory", as the
// platform's tool does.
std::expected<void, std::string> check_bundle(const fs::path& bundle) {
  struct stat st{};
  if (::stat(bundle.c_str(), &st) != 0) return std::unexpected(std::generic_category().message(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("bundle format unrecognized");
  return {};
}

// One file of the seal, `rel` inside `bundle`: none when it is not there,
// its bytes when it is a regular file that reads whole, otherwise an error
// naming it. Only "not there" may ever become "not signed at all": the
// updater takes that answer for a running application with no certificate
// to compare with, so a seal that is there but cannot be read (a link, to
// nothing or to anything, a folder, a device, a read error) must fail on its
// own, never pass for an absent one. The signing side writes plain folders
// and files, so a link anywhere on the way is refused as well.
std::expected<std::optional<std::string>, std::string> read_seal_file(const fs::path& bundle, std::string_view rel) {
  const auto failed = [&](const fs::path& at, std::string_view why) {
    return std::unexpected(at.lexically_relative(bundle).generic_string() + ": " + std::string(why));
  };
  const fs::path file = bundle / rel;
  // Every folder on the way: missing means no seal; anything but a plain folder is not ours.
  for (fs::path at = bundle; const auto& part : fs::path(rel).parent_path()) {
    at /= part;
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return failed(at, std::generic_category().message(errno));
    }
    if (!S_ISDIR(st.st_mode)) return failed(at, S_ISLNK(st.st_mode) ? "a link, not a folder" : "not a folder");
  }
  // O_NOFOLLOW: a link, whatever it points at, fails with ELOOP rather than
  // reading as missing; O_NONBLOCK: a fifo there cannot hang the open.
  zarvo_core::process::UniqueFd fd;
  do {
    fd.reset(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return failed(file, errno == ELOOP ? "a link, not a file" : std::generic_category().message(errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed(file, std::generic_category().message(errno));
  if (!S_ISREG(st.st_mode)) return failed(file, "not a file");
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(file, std::generic_category().message(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The seal of a bundle with its signature checked: the CMS signature must
// cover the list and its signer must chain to a self-signed root carried in
// the signature, valid today unless `dates` says otherwise. Error: the reason.
std::expected<Signed, std::string> read_signed(const fs::path& bundle, Dates dates) {
  if (auto ok = check_bundle(bundle); !ok) return std::unexpected(ok.error());
  auto resources = read_seal_file(bundle, cs::RESOURCES_FILE);
  if (!resources) return std::unexpected("cannot read the seal: " + resources.error());
  if (!*resources) return std::unexpected("code object is not signed at all");
  // A seal this tool would never have written is not shown or trusted, even
  // under a valid signature: its identifier could forge requirement clauses.
  if (!cs::valid_identifier(cs::identifier_of(**resources))) return std::unexpected("invalid identifier in seal");
  // No signature beside the list: an ad hoc seal. One that cannot be read is
  // not taken for none.
  auto der = read_seal_file(bundle, cs::SIGNATURE_FILE);
  if (!der) return std::unexpected("cannot read the signature: " + der.error());
  if (!*der) return Signed{**resources, std::nullopt};

  constexpr std::string_view INVALID = "invalid signature (code or signature have been modified)";
  Bio in = memory_bio(**der);
  Cms cms{d2i_CMS_bio(in.get(), nullptr)};
  if (!cms) return std::unexpected(std::string(INVALID));
  Bio data = memory_bio(**resources);
  Store empty{X509_STORE_new()};
  // The chain is checked below against the roots the signature carries.
  if (CMS_verify(cms.get(), nullptr, empty.get(), data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return std::unexpected(std::string(INVALID));
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (signers == nullptr || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return std::unexpected(std::string(INVALID));
  }
  X509* signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);  // the certificates belong to the CMS structure

  Certs carried{CMS_get1_certs(cms.get())};
  Store roots{X509_STORE_new()};
  for (int i = 0; carried && i < sk_X509_num(carried.get()); ++i) {
    X509* c = sk_X509_value(carried.get(), i);
    if (X509_self_signed(c, 1) == 1) X509_STORE_add_cert(roots.get(), c);
  }
  StoreCtx ctx{X509_STORE_CTX_new()};
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.get(), signer, carried.get()) != 1) {
    return std::unexpected("invalid signature (certificate chain does not verify)");
  }
  if (dates == Dates::Ignored) X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  if (X509_verify_cert(ctx.get()) != 1) {
    return std::unexpected("invalid signature (certificate chain does not verify)");
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  X509* root = sk_X509_value(chain, sk_X509_num(chain) - 1);
  unsigned char* root_der = nullptr;
  const int n = i2d_X509(root, &root_der);
  if (n <= 0) return std::unexpected(std::string(INVALID));
  std::string digest = cs::sha256_hex(std::string_view(reinterpret_cast<const char*>(root_der), static_cast<std::size_t>(n)));
  OPENSSL_free(root_der);
  return Signed{**resources, std::move(digest)};
}

// The display says who signed a bundle, and a seal made while its signing
// certificate was valid stays that signer's seal after the certificate has
// ended, as with the platform's own tool: so the chain's dates are not
// checked here. An installed application keeps its seal for years; the
// updater compares an incoming bundle's root with the running one's, and a
// running bundle whose requirement could not be shown once its certificate
// ended would leave it nothing to compare with. --verify answers another
// question, whether a bundle may be trusted now, and checks the dates.
int display_requirement(const fs::path& bundle) {
  // Like the platform's tool, name what is examined on standard error.
  std::fprintf(stderr, "Executable=%s\n", (bundle / "Contents/MacOS" / bundle.stem()).c_str());
  auto s = read_signed(bundle, Dates::Ignored);
  if (!s) return fail(bundle, s.error());
  if (s->root_digest) {
    std::printf("designated => identifier \"%s\" and certificate root = H\"%s\"\n",
                cs::identifier_of(s->resources).c_str(), s->root_digest->c_str());
  } else {
    std::printf("designated => cdhash H\"%s\"\n", cs::sha256_hex(s->resources).c_str());
  }
  return 0;
}

int verify(const fs::path& bundle) {
  auto s = read_signed(bundle, Dates::Checked);
  if (!s) return fail(bundle, s.error());
  auto now = cs::seal(bundle, cs::identifier_of(s->resources));
  if (!now) return fail(bundle, now.error());
  if (*now != s->resources) return fail(bundle, "a sealed resource is missing or invalid");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  enum class Mode { None, Sign, Display, Verify } mode = Mode::None;
  std::string identity;
  std::string identifier{DEFAULT_IDENTIFIER};
  std::optional<fs::path> chain;
  bool force = false;
  bool requirement = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) rest.emplace_back(argv[i]);
      break;
    }
    if ((a == "-s" || a == "--sign") && i + 1 < argc) {
      mode = Mode::Sign;
      identity = argv[++i];
    } else if ((a == "-i" || a == "--identifier") && i + 1 < argc) {
      identifier = argv[++i];
    } else if (a == "--chain" && i + 1 < argc) {
      chain = argv[++i];
    } else if (a == "-f" || a == "--force") {
      force = true;
    } else if (a == "-d" || a == "--display") {
      mode = Mode::Display;
    } else if (a == "-r-") {
      requirement = true;
    } else if (a == "-v" || a == "--verify") {
      mode = Mode::Verify;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      rest.emplace_back(a);
    }
  }
  if (rest.size() != 1) return usage();
  const fs::path bundle = rest[0];
  switch (mode) {
    case Mode::Sign:
      return sign(bundle, identity, identifier, chain, force);
    case Mode::Display:
      return requirement ? display_requirement(bundle) : usage();
    case Mode::Verify:
      return verify(bundle);
    case Mode::None:
      break;
  }
  return usage();
}
