#pragma once
// How the system-audio helper ends when it cannot go on. Each function is
// async-signal-safe and may be called from any thread (the main thread, the
// IO thread, a device listener); neither destroys what the program created.
#include <string_view>

namespace zarvo_sck_audio {

// Writes "catap: ", the message and a line feed to standard error in one
// write and exits with status 1.
[[noreturn]] void die(std::string_view message);
// The same with a status appended: "CreateIOProc -50".
[[noreturn]] void die(std::string_view what, long status);

// A reader that goes away ends the program by SIGPIPE at its next write: the
// signal's default action is restored and the signal unblocked in the calling
// thread, whatever the program was started with.
void breakOnClosedReader();

// Ends the program the way a write into a pipe without a reader does: by
// SIGPIPE with its default action, even when the program was started with
// SIGPIPE ignored or blocked.
[[noreturn]] void endByBrokenPipe();

}  // namespace zarvo_sck_audio
