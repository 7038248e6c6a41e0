// Starts the in-process screen capture once and prints the descriptor it
// gave, as "fd=N", for tests that need the library found beside an executable.
#include <cstdio>

#include "zarvo_media/encode/sck_inprocess.hpp"

int main() {
  const int fd = zarvo_media::encode::start_sck_inprocess(
      zarvo_media::encode::EncodeSettings{.width = 320, .height = 240, .fps = 30});
  std::printf("fd=%d\n", fd);
  return 0;
}
