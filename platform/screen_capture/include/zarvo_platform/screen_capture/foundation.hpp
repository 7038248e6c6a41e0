#pragma once
// Stand-in for the Foundation pieces the screen-capture bridge uses: errors
// with a localized description and a file handle over a descriptor.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zarvo_platform::screen_capture::foundation {

struct Error {
  std::string domain;
  long code = 0;
  std::string localized_description;
};

// A handle over an open file descriptor. With close_on_dealloc the descriptor
// is closed when the handle is destroyed; otherwise it stays the caller's.
class FileHandle {
 public:
  FileHandle(int fd, bool close_on_dealloc);
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int file_descriptor() const { return fd_; }

  // Writes all of `data`, resuming after interrupted and partial writes.
  // False when a write fails (errno tells why); what was written stays written.
  bool write(std::span<const std::uint8_t> data);

  // Closes the descriptor now (once; later calls do nothing).
  void close_file();

 private:
  int fd_;
  bool close_on_dealloc_;
  bool closed_ = false;
};

}  // namespace zarvo_platform::screen_capture::foundation
