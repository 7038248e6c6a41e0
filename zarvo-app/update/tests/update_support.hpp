#pragma once
// What the updater's tests share: temporary folders, file trees, bundles
// signed with the codesign stand-in, and gzip-compressed tar archives built
// member by member (so that a test can write the members a release never
// would: "../x", "/abs", a link and then a file through it).
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "zarvo/update/tools.hpp"
#include "zarvo_core/process.hpp"
#include "zarvo_test/temp_dir.hpp"
#include "zarvo_test/test_pki.hpp"

namespace zarvo_update_test {

namespace fs = std::filesystem;
namespace process = zarvo_core::process;

// Every test's folder is named after its library.
class TempDir : public zarvo_test::TempDir {
 public:
  TempDir() : zarvo_test::TempDir("zarvo-update-test") {}
};

inline void write_file(const fs::path& p, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  fs::permissions(p, mode);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Every entry below `root` with what it is: "dir", "link -> T", or the
// file's mode and bytes. Equal snapshots: nothing changed.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      out[rel] = std::to_string(static_cast<unsigned>(st.permissions())) + " " + read_file(it->path());
    }
  }
  return out;
}

inline process::Output run(const std::string& program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.in = process::Stdio::null();
  auto out = process::run_collect(std::move(cmd));
  if (!out) throw std::runtime_error("cannot run " + program);
  return std::move(*out);
}

inline zarvo::update::Tools tools() { return zarvo::update::Tools::platform(); }

// A bundle folder with Contents/MacOS/ and the given programs (name -> bytes).
inline void make_bundle(const fs::path& bundle, const std::map<std::string, std::string>& programs) {
  for (const auto& [name, bytes] : programs) write_file(bundle / "Contents/MacOS" / name, bytes, fs::perms(0755));
}

// Signs with the stand-in: a PEM identity (certificate and key) and its
// chain, or ad hoc with identity "-".
inline void sign(const fs::path& bundle, const std::string& identity, const fs::path& chain = {}) {
  std::vector<std::string> args{"-f", "-s", identity};
  if (!chain.empty()) {
    args.push_back("--chain");
    args.push_back(chain.string());
  }
  args.push_back("--");
  args.push_back(bundle.string());
  auto out = run(tools().codesign.string(), std::move(args));
  if (!out.status.success()) throw std::runtime_error("codesign: " + out.err);
}

// Seals like the stand-in, but under any identifier: the stand-in refuses to
// sign an identifier with a quote or a control character, so the list is
// rewritten after signing and signed again here, as someone with their own
// signing tool would.
inline void hand_seal(const fs::path& bundle, const zarvo_test::SigningPki& pki, std::string_view identifier) {
  sign(bundle, pki.identity.string(), pki.chain);
  const fs::path resources = bundle / "Contents/_CodeSignature/CodeResources";
  std::string list = read_file(resources);
  constexpr std::string_view SIGNED_AS = "\nidentifier app.zarvo.desktop\n";
  const auto at = list.find(SIGNED_AS);
  if (at == std::string::npos) throw std::runtime_error("hand_seal: no identifier line in " + resources.string());
  list.replace(at, SIGNED_AS.size(), "\nidentifier " + std::string(identifier) + "\n");
  write_file(resources, list);
  write_file(bundle / "Contents/_CodeSignature/CodeSignature", zarvo_test::sign_detached(pki, list));
}

// One member of a tar archive.
struct Member {
  enum class Kind { File, Dir, Link } kind;
  std::string name;
  std::string data;  // file bytes, or a link's target
  unsigned mode = 0644;
};

inline Member file(std::string name, std::string data, unsigned mode = 0644) {
  return {Member::Kind::File, std::move(name), std::move(data), mode};
}
inline Member dir(std::string name) { return {Member::Kind::Dir, std::move(name), {}, 0755}; }
inline Member link(std::string name, std::string target) {
  return {Member::Kind::Link, std::move(name), std::move(target), 0777};
}

// The members of a folder tree as they would be archived (folders first).
inline std::vector<Member> members_of(const fs::path& root, const std::string& prefix) {
  std::vector<Member> out{dir(prefix + "/")};
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    const std::string name = prefix + "/" + p.lexically_relative(root).generic_string();
    const auto st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      out.push_back(link(name, fs::read_symlink(p).string()));
    } else if (fs::is_directory(st)) {
      out.push_back(dir(name + "/"));
    } else {
      out.push_back(file(name, read_file(p), static_cast<unsigned>(st.permissions()) & 07777));
    }
  }
  return out;
}

// Writes the members as a ustar archive and compresses it with gzip.
inline std::string tar_gz(const std::vector<Member>& members, const fs::path& work) {
  std::string tar;
  // Zero-padded octal in width - 1 digits and a NUL.
  auto octal = [](char* at, std::size_t width, unsigned long long v) {
    for (std::size_t i = width - 1; i-- > 0; v >>= 3) at[i] = static_cast<char>('0' + (v & 7));
    at[width - 1] = '\0';
  };
  auto header = [&](const std::string& name, char type, unsigned mode, std::size_t size, const std::string& target) {
    char h[512] = {};
    name.copy(h, std::min<std::size_t>(name.size(), 100));
    octal(h + 100, 8, mode);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, size);
    octal(h + 136, 12, 1700000000);
    h[156] = type;
    target.copy(h + 157, std::min<std::size_t>(target.size(), 100));
    std::memcpy(h + 257, "ustar\0" "00", 8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    octal(h + 148, 7, sum);
    tar.append(h, 512);
  };
  auto data = [&](std::string_view bytes) {
    tar += bytes;
    tar.append((512 - bytes.size() % 512) % 512, '\0');
  };
  for (const auto& m : members) {
    if (m.name.size() > 100) {
      // A pax header carries the long name: "LEN path=NAME\n", LEN counting itself.
      const std::string rest = " path=" + m.name + "\n";
      std::size_t len = rest.size() + 1;
      while (std::to_string(len).size() + rest.size() != len) ++len;
      const std::string record = std::to_string(len) + rest;
      header("pax", 'x', 0644, record.size(), {});
      data(record);
    }
    const bool is_file = m.kind == Member::Kind::File;
    const char type = is_file ? '0' : m.kind == Member::Kind::Dir ? '5' : '2';
    header(m.name, type, m.mode, is_file ? m.data.size() : 0, m.kind == Member::Kind::Link ? m.data : std::string());
    if (is_file) data(m.data);
  }
  tar.append(1024, '\0');
  const fs::path plain = work / "archive.tar";
  write_file(plain, tar);
  auto out = run("gzip", {"-n", "-f", plain.string()});
  if (!out.status.success()) throw std::runtime_error("gzip: " + out.err);
  std::string gz = read_file(work / "archive.tar.gz");
  fs::remove(work / "archive.tar.gz");
  return gz;
}

}  // namespace zarvo_update_test
