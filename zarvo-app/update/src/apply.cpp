/*
 * Carries out an update from the badge's click to the end of the process. on_update_click claims
 * the shared state by turning it Applying and starts a detached thread that runs apply_update.
 * That in turn calls run, which fetches the manifest, finds the running and target bundles,
 * downloads the archive into a private folder, checks it, extracts it, verifies the new bundle's
 * signature, installs it and opens it. run returns only an Error; success never returns, because
 * the process ends with status 0. DownloadDir owns the temporary folder, so each early return
 * removes it.
 */
#include "zarvo/update/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "child.hpp"
#include "thread_name.hpp"
#include "zarvo/update/bundle.hpp"
#include "zarvo/update/check.hpp"
#include "zarvo/update/digest.hpp"
#include "zarvo/update/http.hpp"
#include "zarvo/update/signature.hpp"
#include "zarvo/update/version.hpp"
#include "zarvo_core/log.hpp"
#include "zarvo_core/text.hpp"

namespace zarvo::update {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return zarvo_core::log::get("zarvo::update"); }

std::string shown(const fs::path& p) { return zarvo_core::text::utf8_lossy(p.native()); }

std::unexpected<Error> io_error(int err) { return std::unexpected(Error{Error::Io{std::error_code(err, std::generic_category())}}); }

// The run's private download folder, made with a unique name and mode 0700
// so that nobody else can plant files or links in it; removed with its
// contents when dropped.
class DownloadDir {
 public:
  static std::expected<DownloadDir, Error> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(Error{Error::Io{ec}});
    // mkdtemp rewrites the trailing XXXXXX in place inside the string's buffer, so afterwards
    // pattern holds the created folder's real name.
    std::string pattern = (base / "zarvo-upd-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) return io_error(errno);
    return DownloadDir{fs::path(pattern)};
  }
  // Clearing the source's path keeps the moved-from object's destructor from deleting the folder
  // the new object now owns.
  DownloadDir(DownloadDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  DownloadDir& operator=(DownloadDir&&) = delete;
  DownloadDir(const DownloadDir&) = delete;
  DownloadDir& operator=(const DownloadDir&) = delete;
  ~DownloadDir() { remove(); }

  const fs::path& path() const { return path_; }
  // Can be called more than once: the path is cleared after removal, so a later call or the
  // destructor does nothing. Removal errors are ignored.
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }

 private:
  explicit DownloadDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Downloads the asset into a new file `archive`, hashing it on the way, and
// checks the digest when the manifest gives one.
std::expected<void, Error> download(const Asset& asset, const fs::path& archive, const Settings& s) {
  // O_EXCL and O_NOFOLLOW make the open fail if anything, a link included, already sits at that
  // name, so the body is only ever written to a fresh file with mode 0600.
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno);
  Sha256 hash;
  http::Request request{asset.url, s.archive_deadline, s.max_archive_bytes, s.ca_file};
  // Each piece is hashed, then written in a loop that survives short writes and retries on EINTR.
  // A returned error code stops the transfer.
  auto got = http::get(request, [&](std::span<const char> piece) {
    hash.update(piece);
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::error_code(errno, std::generic_category());
      piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return std::error_code{};
  });
  // The file is closed before either result is checked, so it is closed on every path. A transfer
  // error is reported in preference to a close error.
  const int closed = ::close(fd);
  if (!got) return std::unexpected(std::move(got.error()));
  if (closed != 0) return io_error(errno);

  const std::string digest = hash.finish();
  if (asset.sha256.empty()) {
    logger()->warn("the manifest gives no sha256; the archive's digest is not checked");
  } else if (!zarvo_core::text::iequals(asset.sha256, digest)) {
    std::error_code ignored;
    fs::remove(archive, ignored);
    return std::unexpected(Error{Error::ShaMismatch{digest}});
  }
  return {};
}

bool starts_with_gzip_signature(const fs::path& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<unsigned char, 2> magic{};
  std::size_t have = 0;
  while (have < magic.size()) {
    const ssize_t n = ::read(fd, magic.data() + have, magic.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file shorter than two bytes, or one that cannot be opened, counts as not gzip.
  return have == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

std::expected<void, Error> extract(const Tools& tools, const fs::path& archive, const fs::path& into) {
  process::Command cmd = tool_command(tools.tar, {"-xzf", archive.string(), "-C", into.string()});
  auto out = process::run_collect(std::move(cmd));
  if (!out) return std::unexpected(Error{Error::Spawn{process::to_string(out.error())}});
  // A tar that cannot be started gives Spawn; a tar that exits with a failure status gives
  // TarFailed, with its trimmed error output logged.
  if (!out->status.success()) {
    logger()->warn("tar: {}", zarvo_core::text::utf8_lossy(zarvo_core::text::trim_ascii_space(out->err)));
    return std::unexpected(Error{Error::TarFailed{}});
  }
  return {};
}

[[noreturn]] void end_process() {
  logger()->flush();
  // _Exit runs no destructors or exit handlers, so the log is flushed by hand first.
  std::_Exit(0);
}

// Steps 2 to 22 of a run; returns only on failure.
Error run(const Settings& s) {
  auto manifest = fetch_manifest(s);
  if (!manifest) return std::move(manifest.error());
  if (!is_newer(manifest->version)) return Error{Error::AlreadyCurrent{}};
  const Asset* asset = manifest->macos_asset();
  if (asset == nullptr) return Error{Error::NoAsset{}};
  logger()->info("updating {} → {}", CURRENT_VERSION, manifest->version);

  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{Error::Io{ec}};
  const auto running = running_bundle(exe);
  if (!running) return Error{Error::NotInBundle{exe}};
  const char* home_env = std::getenv("HOME");
  std::optional<std::string_view> home;
  // HOME is passed on only when it is set and valid UTF-8; otherwise target_bundle gets none.
  if (home_env != nullptr && zarvo_core::text::is_valid_utf8(home_env)) home = home_env;
  const fs::path target = target_bundle(*running, home, s.applications);

  auto dir = DownloadDir::create();
  if (!dir) return std::move(dir.error());
  const fs::path extract_dir = dir->path() / "extract";
  if (::mkdir(extract_dir.c_str(), 0700) != 0) return Error{Error::Io{std::error_code(errno, std::generic_category())}};

  const fs::path archive = dir->path() / "Zarvo.app.tar.gz";
  if (auto got = download(*asset, archive, s); !got) return std::move(got.error());
  if (!starts_with_gzip_signature(archive)) return Error{Error::NotGzip{}};
  if (auto done = extract(s.tools, archive, extract_dir); !done) return std::move(done.error());

  const auto incoming = find_app_bundle(extract_dir);
  if (!incoming) return Error{Error::NoBundle{}};
  // The signature is checked before any mode change or install, so an unverified bundle never
  // reaches the target.
  if (auto ok = verify_signature(s.tools, *running, *incoming); !ok) return std::move(ok.error());
  for (const char* program : {"Zarvo", "ffmpeg", "zarvo-sck-audio"}) {
    make_executable(*incoming / "Contents/MacOS" / program);
  }
  if (auto ok = install_bundle(s.tools, target, *incoming, s.removal_delay); !ok) return std::move(ok.error());
  // Removed explicitly here because end_process skips the destructor that would otherwise remove
  // it.
  dir->remove();

  auto child = process::Child::spawn(tool_command(s.tools.open, {target.string()}));
  if (!child) return Error{Error::Spawn{process::to_string(child.error())}};
  auto status = child->wait();
  if (!status) return Error{Error::Spawn{process::to_string(status.error())}};
  // The install has already happened, so a failed open only warns, and the process still ends.
  if (!status->success()) logger()->warn("open {} failed; launch the new Zarvo.app from Finder", shown(target));
  end_process();
}

}  // namespace

void apply_update(const std::shared_ptr<UpdateState>& state, const Settings& settings) {
  // The status is set again for callers that bypass on_update_click. A poisoned lock means no run
  // and no Failed mark.
  if (!state->with([](UpdateFields& f) { f.status = UpdateStatus::Applying; })) return;
  const Error failure = run(settings);
  logger()->warn("update failed: {}", failure);
  // Failed lets the next click try again.
  state->with([](UpdateFields& f) { f.status = UpdateStatus::Failed; });
}

void on_update_click(const std::shared_ptr<UpdateState>& state, const Settings& settings) {
  // The status turns Applying here, under the lock, so that a second click
  // that comes before the run starts finds it taken.
  std::optional<UpdateStatus> before;
  state->with([&](UpdateFields& f) {
    if (f.status != UpdateStatus::Available && f.status != UpdateStatus::Failed) return;
    before = f.status;
    f.status = UpdateStatus::Applying;
  });
  if (!before) return;
  try {
    // The lambda takes copies of the shared_ptr and the settings, so both outlive this handler.
    std::thread([state, settings] {
      name_this_thread("zarvo-upd-apply");
      apply_update(state, settings);
    }).detach();
  } catch (const std::system_error&) {
    state->with([&](UpdateFields& f) { f.status = *before; });
  }
}

}  // namespace zarvo::update
