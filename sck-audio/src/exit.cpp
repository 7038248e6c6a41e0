#include "exit.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>

namespace zarvo_sck_audio {

void die(std::string_view message) {
  // Assembled in a fixed buffer: no allocation, so this is safe anywhere.
  char line[256];
  std::size_t len = 0;
  auto put = [&](std::string_view s) {
    for (char c : s)
      if (len < sizeof line - 1) line[len++] = c;
  };
  put("catap: ");
  put(message);
  line[len++] = '\n';
  const char* p = line;
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    len -= std::size_t(n);
  }
  _exit(1);
}

void die(std::string_view what, long status) {
  char buf[200];
  std::size_t len = what.copy(buf, sizeof buf - 24);
  buf[len++] = ' ';
  auto [end, ec] = std::to_chars(buf + len, buf + sizeof buf, status);
  die(std::string_view(buf, std::size_t(end - buf)));
}

void breakOnClosedReader() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

void endByBrokenPipe() {
  breakOnClosedReader();
  // Directed at this thread, which no longer blocks it: delivered before
  // raise returns.
  ::raise(SIGPIPE);
  _exit(1);  // not reached
}

}  // namespace zarvo_sck_audio
