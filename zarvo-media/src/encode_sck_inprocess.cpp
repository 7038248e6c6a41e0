// Loading the screen-capture bridge library and starting a capture into a pipe.
#include "zarvo_media/encode/sck_inprocess.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "env.hpp"
#include "zarvo_core/log.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_platform/core_graphics.hpp"

namespace zarvo_media::encode {
namespace {

namespace fs = std::filesystem;

using SckStart = std::int32_t (*)(std::int32_t width, std::int32_t height, std::int32_t fps, std::int32_t fd);

// The library's file names on this platform, in the order they are tried.
constexpr const char* LIBRARY_NAMES[] = {"libzarvo_sck.so", "zarvo_sck.so"};

// Tries the ZARVO_SCK_LIB path first, then each name in LIBRARY_NAMES inside the running
// executable's directory, read from /proc/self/exe. Gives none when the variable is unset or not a
// regular file and no candidate exists, or when the executable's path cannot be read.
std::optional<std::string> find_library() {
  if (auto env = detail::env_utf8("ZARVO_SCK_LIB"); env && detail::is_regular_file(*env)) return *env;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  for (const char* name : LIBRARY_NAMES) {
    const fs::path candidate = exe.parent_path() / name;
    if (detail::is_regular_file(candidate.string())) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace

// Returns the read end of a pipe whose write end the library's start function fills with captured
// video, or -1 on any failure. Both ends carry O_CLOEXEC, so they are closed in any program this
// process executes.
int start_sck_inprocess(const EncodeSettings& s) {
  (void)zarvo_platform::core_graphics::request_screen_capture_access();  // a refusal shows as a failed start
  auto log = zarvo_core::log::get("zarvo_media::encode");

  const auto path = find_library();
  if (!path) return -1;
  const std::string c_path = zarvo_core::text::utf8_lossy(*path);
  // An embedded NUL would make c_str() name a shorter path than the one found, so such a path is
  // rejected.
  if (c_path.find('\0') != std::string::npos) return -1;

  void* library = ::dlopen(c_path.c_str(), RTLD_NOW | RTLD_LOCAL);  // never closed: it stays loaded
  if (library == nullptr) {
    const char* why = ::dlerror();
    log->warn("dlopen sck ({})", zarvo_core::text::utf8_lossy(why ? why : ""));
    return -1;
  }
  auto start = reinterpret_cast<SckStart>(::dlsym(library, "zarvo_sck_start"));
  if (start == nullptr) {
    log->warn("dlsym zarvo_sck_start missing");
    return -1;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    log->warn("pipe sck failed");
    return -1;
  }
  const auto width = static_cast<std::int32_t>(s.width);
  const auto height = static_cast<std::int32_t>(s.height);
  const auto fps = static_cast<std::int32_t>(s.fps);
  // The settings are narrowed to 32-bit ints to match the exported signature; any nonzero result
  // counts as failure and is logged as given.
  const std::int32_t result = start(width, height, fps, p[1]);
  if (result == 0) {
    log->info("sck-video in-process {}x{}@{}", width, height, fps);
    return p[0];  // the write end is the library's now
  }
  log->warn("sck-video in-process failed ({})", result);
  ::close(p[0]);
  ::close(p[1]);
  return -1;
}

}  // namespace zarvo_media::encode
