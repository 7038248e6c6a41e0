#pragma once
// A media child process: its standard output cut into frames for a bounded
// channel, its standard error in the log, and one way to stop it. Both
// pipelines run their ffmpeg through it (the audio pipeline its helper too,
// whose output feeds ffmpeg instead of a channel).
//
//   auto started = ChildPipe::start(std::move(cmd),                      // stdout and stderr get piped
//       Output{std::make_unique<MyFramer>(), 24, "ffmpeg stdout not piped"},
//       ErrorLog{"zarvo_media::encode", "ffmpeg: ", ErrorLog::Lines},
//       OnTasks{executor});                                              // or OnThreads{"zarvo-audio"}
//   auto& [child, frames] = *started;                                   // or a zarvo_media::Error
//   auto next = co_await frames.receive();                              // none once the output ended
//   auto status = co_await child.stop_async();                          // or child.stop() on a plain thread
//
// Lifetime rules:
//   - The ChildPipe owns the process. Dropping it while the process runs
//     kills it (SIGKILL) and reaps it.
//   - The output reader owns the child's standard output, its framer and
//     the channel's only sender; the error logger owns the child's standard
//     error. Both live on past the ChildPipe and end by themselves: at the
//     end of their stream (the child ended, or was killed), at a read error,
//     when the framer (or the logger, at a line that is not UTF-8) says the
//     stream can carry nothing more, and, for the reader, when the receiver
//     is gone. Ending closes their end of the pipe: a child still writing
//     then fails.
//   - When the reader ends, the sender goes with it: the receiver takes the
//     frames queued before and then sees the channel closed. Bytes not yet
//     cut into a frame are dropped.
//
// Where the reader and the logger run sets how the reader waits while the
// channel is full; it never drops a frame either way, so a slow receiver
// holds the reader back, the reader the child (blocked on its full output
// pipe), and the child whatever feeds its input:
//   - OnTasks: coroutines on an executor; a full channel suspends the reader
//     and its thread goes on with other work.
//   - OnThreads: plain threads; a full channel blocks the reader's thread.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarvo_core/process.hpp"
#include "zarvo_media/encode/frame.hpp"
#include "zarvo_media/error.hpp"

namespace zarvo_media::child_pipe {

using encode::EncodedFrame;
using encode::FrameReceiver;

// Cuts a child's standard output into frames. Given the bytes of every read
// in order, in pieces of any size; appends the frames they complete to `out`.
// Returns false when nothing after these bytes can be a frame: the frames
// appended are still sent, then the reader ends.
class Framer {
 public:
  virtual ~Framer() = default;
  virtual bool feed(std::span<const std::uint8_t> bytes, std::vector<EncodedFrame>& out) = 0;
};

// What becomes of a child's standard output.
struct Output {
  std::unique_ptr<Framer> framer;
  // Room in the frame channel.
  std::size_t capacity = 1;
  // The error (Other) when the child has no standard output to read.
  std::string missing;
};

// How a child's standard error reaches the log: at warn level under
// `target`, each record `prefix` followed by the text with white space
// trimmed at both ends.
struct ErrorLog {
  enum Mode {
    // Each line as it comes (blank lines too, a last line without a line
    // feed at the end). The logging ends at a read error or at the first
    // line that is not UTF-8, which is not logged.
    Lines,
    // Everything at once when the stream ends, unless it is empty after
    // trimming or not UTF-8. A read error logs nothing.
    Whole,
  };
  std::string target;
  std::string prefix;
  Mode mode = Lines;
};

// The reader and the logger as coroutines on `executor`.
struct OnTasks {
  boost::asio::any_io_executor executor;
};
// The reader and the logger on threads of their own; the reader's is named
// `reader_name` (at most 15 bytes), the logger's has no name.
struct OnThreads {
  std::string reader_name;
};
using Readers = std::variant<OnTasks, OnThreads>;

class ChildPipe {
 public:
  // Starts the child with its standard output and error piped (standard
  // input as `command` says), starts the error logger, and the output reader
  // on a new channel of `output.capacity`. Io when the child cannot be
  // started; Other `output.missing` when there is no output to read; Other
  // with the system's text when the reader's thread cannot be started (the
  // child is then killed). Failing to start the logger's thread is fatal.
  // Never suspends: an OnTasks start may run inside a coroutine that must
  // complete on its first poll.
  static std::expected<std::pair<ChildPipe, FrameReceiver>, Error> start(zarvo_core::process::Command command,
                                                                         Output output, ErrorLog errors,
                                                                         Readers readers);

  // As start, but the standard output stays piped for the caller to take
  // (for example as another child's standard input); only the error logger
  // is started.
  static std::expected<ChildPipe, Error> start_unframed(zarvo_core::process::Command command, ErrorLog errors,
                                                        Readers readers);

  // Stopping, one way with two waits: SIGKILL unless the exit status was
  // already collected, our end of the child's standard input closed, then
  // its exit status (how it ended, not always by the signal). Once the
  // status is collected, a further stop sends nothing and returns it at once.
  // stop blocks the calling thread while it waits; stop_async waits without
  // blocking it.
  std::expected<zarvo_core::process::ExitStatus, zarvo_core::process::Error> stop();
  boost::asio::awaitable<std::expected<zarvo_core::process::ExitStatus, zarvo_core::process::Error>> stop_async();

  // The parent's end of the output of a start_unframed child.
  zarvo_core::process::UniqueFd take_stdout() { return child_.take_stdout(); }

  zarvo_core::process::Child& child() { return child_; }

 private:
  explicit ChildPipe(zarvo_core::process::Child child) : child_(std::move(child)) {}
  void kill_and_close_stdin();

  zarvo_core::process::Child child_;
};

}  // namespace zarvo_media::child_pipe
