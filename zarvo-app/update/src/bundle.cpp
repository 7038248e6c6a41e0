/*
 * Finds the app bundle the process runs from, picks where an update should go, finds the bundle
 * inside an extracted archive, and swaps a new bundle into place. install_bundle copies the
 * incoming bundle beside the target under a ".new" name with ditto, moves the live bundle aside to
 * ".bak", and renames the copy into place. It then strips the quarantine attribute and starts a
 * detached shell that deletes the backup after a delay. The small filesystem helpers take error
 * codes, so a failed probe reads as false or does nothing rather than throwing.
 */
#include "zarvo/update/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "child.hpp"
#include "zarvo_core/log.hpp"
#include "zarvo_core/text.hpp"

namespace zarvo::update {
namespace {

namespace fs = std::filesystem;

// A missing path or a permission error both give false.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and is moved
  // aside rather than overwritten.
  return fs::exists(fs::symlink_status(p, ec));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  // Removing a path that does not exist does nothing, and any error is dropped.
  fs::remove_all(p, ec);
}

// Runs a tool with its standard streams on /dev/null and waits for it.
std::expected<process::ExitStatus, Error> run(const fs::path& program, std::vector<std::string> args) {
  process::Command cmd = tool_command(program, std::move(args));
  cmd.out = process::Stdio::null();
  auto child = process::Child::spawn(std::move(cmd));
  // Failures to spawn or to wait both become Error::Spawn; a nonzero exit is returned as a status,
  // and the caller checks success().
  if (!child) return std::unexpected(Error{Error::Spawn{process::to_string(child.error())}});
  auto status = child->wait();
  if (!status) return std::unexpected(Error{Error::Spawn{process::to_string(status.error())}});
  return *status;
}

}  // namespace

bool has_app_extension(const fs::path& p) {
  const std::string name = p.filename().native();
  if (name.empty() || name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  // "Zarvo.app" has its dot at 5 and the suffix "app", so it gives true; ".app" has its dot at 0
  // and gives false; the match is case-sensitive, so "Zarvo.App" gives false.
  return dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == "app";
}

std::optional<fs::path> running_bundle(const fs::path& executable) {
  // Walks from the executable upward and returns the nearest match:
  // /Applications/Zarvo.app/Contents/MacOS/zarvo gives /Applications/Zarvo.app.
  for (fs::path p = executable; !p.empty(); p = p.parent_path()) {
    if (has_app_extension(p)) return p;
    // A root is its own parent, so this ends the walk at the top.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

fs::path target_bundle(const fs::path& running, const std::optional<std::string_view>& home,
                       const fs::path& applications) {
  // A bundle outside an AppTranslocation path (the randomized read-only copy macOS runs
  // quarantined apps from) is updated where it is.
  if (zarvo_core::text::utf8_lossy(running.native()).find("AppTranslocation") == std::string::npos) return running;
  const fs::path installed = applications / "Zarvo.app";
  if (is_dir(installed)) return installed;
  // Without a home directory there are no home candidates, and the translocated path itself is
  // returned.
  if (!home) return running;
  const fs::path in_home = fs::path(*home) / "Applications/Zarvo.app";
  if (is_dir(in_home)) return in_home;
  const fs::path downloads = fs::path(*home) / "Downloads/Zarvo.app";
  if (is_dir(downloads)) return downloads;
  std::error_code ec;
  const fs::file_status st = fs::status(applications, ec);
  // Only the permission bits are read, not whether this user may write: any write bit picks the
  // shared Applications folder.
  if (!ec && fs::exists(st) && (st.permissions() & (fs::perms::owner_write | fs::perms::group_write |
                                                    fs::perms::others_write)) != fs::perms::none) {
    return installed;
  }
  return in_home;
}

std::optional<fs::path> find_app_bundle(const fs::path& extract) {
  // The exact name wins; otherwise the first directory with an .app name is used, in the
  // directory's own unspecified order.
  if (is_dir(extract / "Zarvo.app")) return extract / "Zarvo.app";
  std::error_code ec;
  fs::directory_iterator it{extract, ec};
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator{}; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code entry_ec;
    if (has_app_extension(it->path()) && it->is_directory(entry_ec)) return it->path();
  }
  return std::nullopt;
}

void make_executable(const fs::path& path) {
  // Only a regular file is opened (never a device or a pipe), and O_NOFOLLOW
  // keeps a link (say to a private key) from being made executable.
  struct stat before{};
  if (::fstatat(AT_FDCWD, path.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) return;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  struct stat st{};
  // The inode and device must match the earlier fstatat, so a file swapped in between the check
  // and the open is left untouched.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == before.st_ino && st.st_dev == before.st_dev) {
    int r;
    do {
      // Keeps the existing bits, special bits included, and adds 0755: 0600 becomes 0755 and 04700
      // becomes 04755.
      r = ::fchmod(fd, (st.st_mode & 07777) | 0755);
    } while (r < 0 && errno == EINTR);
  }
  ::close(fd);
}

std::expected<void, Error> install_bundle(const Tools& tools, const fs::path& target, const fs::path& incoming,
                                          std::chrono::seconds removal_delay) {
  // A root ("/") is its own parent_path here, yet it has no parent: nothing
  // can be put beside it.
  const fs::path parent = target.parent_path();
  // "/" has itself as its parent but no relative path; a bare "Zarvo.app" has an empty parent;
  // both give NoParent.
  if (parent.empty() || !target.has_relative_path()) return std::unexpected(Error{Error::NoParent{}});
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(Error{Error::Io{ec}});
  const std::string name = target.filename().native();
  // A trailing slash, as in "/Applications/Zarvo.app/", leaves an empty filename, which gives
  // NoName after the parent was already created.
  if (name.empty() || name == "." || name == "..") return std::unexpected(Error{Error::NoName{}});
  // The staged copy and the backup sit beside the target, so both renames stay within one
  // directory.
  const fs::path staged = parent / (name + ".new");
  const fs::path backup = parent / (name + ".bak");
  // Leftovers from an earlier run are cleared first, since a rename onto an existing non-empty
  // directory fails.
  remove_quietly(staged);
  remove_quietly(backup);

  auto copied = run(tools.ditto, {incoming.string(), staged.string()});
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (!copied->success()) {
    remove_quietly(staged);
    return std::unexpected(Error{Error::DittoFailed{}});
  }

  const bool had_target = exists_here(target);
  if (had_target) {
    fs::rename(target, backup, ec);
    if (ec) {
      remove_quietly(staged);
      return std::unexpected(Error{Error::MoveAside{ec}});
    }
  }
  fs::rename(staged, target, ec);
  if (ec) {
    std::error_code ignored;
    // The live bundle is put back; an error there is ignored, and the install error is still
    // returned.
    if (had_target) fs::rename(backup, target, ignored);
    remove_quietly(staged);
    return std::unexpected(Error{Error::InstallFailed{ec}});
  }

  (void)run(tools.xattr, {"-d", "-r", "com.apple.quarantine", target.string()});

  // The backup exists only when the live bundle was moved aside.
  if (exists_here(backup)) {
    // The path travels as an argument, never inside the script's text.
    process::Command cmd = tool_command(
        tools.sh, {"-c", fmt::format("sleep {}; /bin/rm -rf -- \"$1\"", removal_delay.count()), "zarvo-upd-rm",
                   backup.string()});
    cmd.out = process::Stdio::null();
    cmd.err = process::Stdio::null();
    if (auto child = process::Child::spawn(std::move(cmd))) {
      // The shell is not waited for; if it cannot start, the failure is only logged and the
      // install still succeeds.
      child->detach();
    } else {
      zarvo_core::log::get("zarvo::update")->warn("cannot start the removal of {}: {}",
                                                  zarvo_core::text::utf8_lossy(backup.native()),
                                                  process::to_string(child.error()));
    }
  }
  return {};
}

}  // namespace zarvo::update
