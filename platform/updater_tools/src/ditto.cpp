// ditto: copies a folder tree, keeping modes and links.
//
//   ditto SRC DST
//
// DST is created when missing; an existing DST receives SRC's contents.
// Links are copied as links (never followed), files with their mode bits,
// folders with theirs (set once their contents are in place). Exit status 0
// on success, 1 on the first failure (reported on standard error), 2 for a
// usage error.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

int fail(const fs::path& p, const std::error_code& ec) {
  std::fprintf(stderr, "ditto: %s: %s\n", p.c_str(), ec.message().c_str());
  return 1;
}

// Copies one entry that is not a folder.
bool copy_leaf(const fs::path& from, const fs::path& to, fs::file_status st, std::error_code& ec) {
  if (fs::is_symlink(st)) {
    const fs::path target = fs::read_symlink(from, ec);
    if (ec) return false;
    fs::remove(to, ec);
    ec.clear();
    fs::create_symlink(target, to, ec);
    return !ec;
  }
  if (fs::is_regular_file(st)) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::permissions(to, st.permissions(), ec);
    return !ec;
  }
  ec = std::make_error_code(std::errc::not_supported);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: ditto SRC DST\n", stderr);
    return 2;
  }
  const fs::path src = argv[1];
  const fs::path dst = argv[2];
  std::error_code ec;
  const fs::file_status top = fs::symlink_status(src, ec);
  if (ec) return fail(src, ec);
  if (!fs::is_directory(top)) return copy_leaf(src, dst, top, ec) ? 0 : fail(src, ec);

  // Folders get their modes last, deepest first, so that a read-only folder
  // can still be filled.
  std::vector<std::pair<fs::path, fs::perms>> folders;
  fs::create_directory(dst, ec);
  if (ec) return fail(dst, ec);
  folders.emplace_back(dst, top.permissions());
  fs::recursive_directory_iterator it{src, fs::directory_options::none, ec};
  if (ec) return fail(src, ec);
  for (; it != fs::recursive_directory_iterator{}; it.increment(ec)) {
    if (ec) return fail(src, ec);
    const fs::path to = dst / it->path().lexically_relative(src);
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(it->path(), ec);
    if (fs::is_directory(st)) {
      fs::create_directory(to, ec);
      if (ec) return fail(to, ec);
      folders.emplace_back(to, st.permissions());
    } else if (!copy_leaf(it->path(), to, st, ec)) {
      return fail(it->path(), ec);
    }
  }
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    fs::permissions(f->first, f->second, ec);
    if (ec) return fail(f->first, ec);
  }
  return 0;
}
