/*
 * Builds the text that a bundle's signature covers and reads its identifier back. `seal` walks the
 * bundle without following links and skips the signature folder. It turns each folder, file and
 * link into one line; file lines carry a SHA-256 computed with OpenSSL's EVP, and link lines carry
 * the digest of the link's target text. It sorts the lines by escaped path and puts a header and
 * the identifier above them. `valid_identifier` checks an identifier before it goes into the text,
 * and `identifier_of` takes it back out of a finished text.
 */
#include "seal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

namespace zarvo_platform::codesign {
namespace {

namespace fs = std::filesystem;

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Each byte gives two lower-case digits, high half first, so 0xA5 becomes "a5" and a 32-byte
// SHA-256 becomes 64 digits.
std::string hex(const unsigned char* p, unsigned int n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += DIGITS[p[i] >> 4];
    out += DIGITS[p[i] & 15];
  }
  return out;
}

// Reads the file in 1 MiB chunks rather than whole. O_NOFOLLOW makes the open fail when the last
// path component is a link. Errors come back as "PATH: message".
std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::generic_category().message(errno));
  MdCtx ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read cut short by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because the close that follows may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(path.string() + ": " + std::generic_category().message(err));
    }
    // End of file; an empty file still yields the digest of zero bytes.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Sized for the largest digest EVP knows; `len` receives the real size.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  return hex(md.data(), len);
}

// A relative path with every byte outside printable ASCII, and '%', written as %XX.
std::string escape(const std::string& path) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    // Upper-case digits, unlike `hex`: a space becomes "%20", '%' becomes "%25" and byte 0xC3
    // becomes "%C3". Names therefore hold no space or line feed, so each "kind DIGEST NAME" line
    // stays one line.
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      out += '%';
      out += DIGITS[c >> 4];
      out += DIGITS[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Digests bytes already in memory in one call; `seal` uses it for a link's target text.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return hex(md.data(), len);
}

std::expected<std::string, std::string> seal(const fs::path& bundle, std::string_view identifier) {
  std::error_code ec;
  // symlink_status makes a link to a folder fail here. A missing path also gives a status that is
  // not a folder, so it gets the same message.
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return std::unexpected(bundle.string() + ": not a bundle folder");
  struct Entry {
    std::string path;
    std::string line;
  };
  std::vector<Entry> entries;
  // With no options, links to folders are listed as links and never descended into.
  fs::recursive_directory_iterator it{bundle, fs::directory_options::none, ec};
  if (ec) return std::unexpected(bundle.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator{}; it.increment(ec)) {
    if (ec) return std::unexpected(bundle.string() + ": " + ec.message());
    const fs::path rel = it->path().lexically_relative(bundle);
    // Compared against the whole relative path, so only Contents/_CodeSignature itself matches.
    // Its contents are skipped, so the seal never covers its own files.
    if (rel == SIGNATURE_DIR) {
      it.disable_recursion_pending();
      continue;
    }
    // generic_string uses '/' separators.
    const std::string name = escape(rel.generic_string());
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(it->path().string() + ": " + ec.message());
    if (fs::is_symlink(st)) {
      const fs::path target = fs::read_symlink(it->path(), ec);
      if (ec) return std::unexpected(it->path().string() + ": " + ec.message());
      // The digest covers the target text, not what it points to, so a dangling link still seals.
      entries.push_back({name, "link " + sha256_hex(target.native()) + " " + name});
    } else if (fs::is_directory(st)) {
      entries.push_back({name, "dir " + name});
    } else if (fs::is_regular_file(st)) {
      auto digest = file_sha256(it->path());
      if (!digest) return std::unexpected(digest.error());
      entries.push_back({name, "file " + *digest + " " + name});
    } else {
      return std::unexpected(it->path().string() + ": not a folder, file or link");
    }
  }
  // The walk order is unspecified. A byte-wise sort on the escaped names gives the same text for
  // the same tree, with "Contents" before "Contents/Info.plist".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::string out = "zarvo-seal 1\nidentifier ";
  out += identifier;
  out += '\n';
  for (const auto& e : entries) {
    out += e.line;
    out += '\n';
  }
  return out;
}

bool valid_identifier(std::string_view identifier) {
  // "a.b" passes; "a b", "a\"b" and "" fail.
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
}

std::string identifier_of(std::string_view resources) {
  constexpr std::string_view KEY = "\nidentifier ";
  // The first match is taken, and in a text from `seal` that is the header's second line.
  const auto at = resources.find(KEY);
  if (at == std::string_view::npos) return {};
  const auto from = at + KEY.size();
  const auto end = resources.find('\n', from);
  // "...\nidentifier abc\nfile ..." gives "abc"; with no line feed after the key, the rest of the
  // text is returned.
  return std::string(resources.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

}  // namespace zarvo_platform::codesign
