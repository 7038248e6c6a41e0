#pragma once
// The screen captured inside this process by the bridge library.
#include "zarvo_media/encode/command.hpp"

namespace zarvo_media::encode {

// Captures the screen inside this process with the bridge library and
// returns the read end of the pipe that its NV12 frames flow into, or -1
// when the capture did not start. Asks for the screen-recording permission
// first. The library is $ZARVO_SCK_LIB when that names a regular file, else
// libzarvo_sck.so or zarvo_sck.so beside the executable; it stays loaded.
// Blocks until the library has started or failed.
int start_sck_inprocess(const EncodeSettings& settings);

}  // namespace zarvo_media::encode
