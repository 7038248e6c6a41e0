/*
 * FileHandle wraps a POSIX descriptor, writes whole spans, and closes the descriptor at most once,
 * on request or on destruction when asked to.
 */
#include "zarvo_platform/screen_capture/foundation.hpp"

#include <unistd.h>

#include <cerrno>

namespace zarvo_platform::screen_capture::foundation {

FileHandle::FileHandle(int fd, bool close_on_dealloc) : fd_(fd), close_on_dealloc_(close_on_dealloc) {}

FileHandle::~FileHandle() {
  if (close_on_dealloc_) close_file();
}

bool FileHandle::write(std::span<const std::uint8_t> data) {
  if (closed_) {
    errno = EBADF;
    return false;
  }
  // write may take fewer bytes than offered, so the loop advances past what was written. It
  // retries on EINTR and returns false on any other error, with errno as write left it.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

void FileHandle::close_file() {
  if (closed_ || fd_ < 0) return;
  closed_ = true;
  ::close(fd_);
}

}  // namespace zarvo_platform::screen_capture::foundation
