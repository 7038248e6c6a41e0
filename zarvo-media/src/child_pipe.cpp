// A media child process: starting it, the error logger, the output reader
// (as coroutines or as threads) and stopping it.
#include "zarvo_media/child_pipe.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarvo_core/log.hpp"
#include "zarvo_core/text.hpp"

namespace zarvo_media::child_pipe {

namespace asio = boost::asio;
namespace process = zarvo_core::process;

namespace {

constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

// The output is read in chunks of up to 64 KiB: a whole picture of a usual
// encode in one or two reads, and no more held out of the pipe than that.
constexpr std::size_t OUTPUT_READ_SIZE = 64 * 1024;
// A child's complaints are short lines.
constexpr std::size_t ERROR_READ_SIZE = 8 * 1024;

Error io_error(const process::Error& e) {
  return Error{Error::Io{std::error_code(e.code(), std::system_category())}};
}

// What the error logger does with the bytes it reads, however it reads them.
class ErrorLogger {
 public:
  explicit ErrorLogger(ErrorLog how) : how_(std::move(how)) {}

  // The bytes of one read; false once the logging has ended.
  bool feed(std::string_view bytes) {
    text_.append(bytes);
    if (how_.mode == ErrorLog::Whole) return true;
    std::size_t from = 0;
    for (std::size_t lf = text_.find('\n'); lf != std::string::npos; lf = text_.find('\n', from)) {
      if (!log(std::string_view(text_).substr(from, lf + 1 - from))) return false;
      from = lf + 1;
    }
    text_.erase(0, from);
    return true;
  }

  // The end of the stream.
  void end() {
    if (how_.mode == ErrorLog::Lines) {
      if (!text_.empty()) (void)log(text_);  // a last line without a line feed
    } else if (zarvo_core::text::is_valid_utf8(text_) && !zarvo_core::text::trim_white_space(text_).empty()) {
      (void)log(text_);
    }
  }

 private:
  // Logs one line (Lines) or the whole text (Whole); false, logging
  // nothing, when it is not UTF-8.
  bool log(std::string_view text) const {
    if (!zarvo_core::text::is_valid_utf8(text)) return false;
    zarvo_core::log::get(how_.target)->warn("{}{}", how_.prefix, zarvo_core::text::trim_white_space(text));
    return true;
  }

  ErrorLog how_;
  std::string text_;  // Lines: the start of a line; Whole: everything read
};

asio::awaitable<void> log_errors_task(asio::posix::stream_descriptor err, ErrorLogger logger) {
  std::vector<char> chunk(ERROR_READ_SIZE);
  for (;;) {
    auto [ec, n] = co_await err.async_read_some(asio::buffer(chunk), nothrow_awaitable);
    if (ec == asio::error::eof) {
      logger.end();
      co_return;
    }
    if (ec) co_return;
    if (!logger.feed(std::string_view(chunk.data(), n))) co_return;
  }
}

void log_errors_thread(process::UniqueFd err, ErrorLogger logger) {
  std::vector<char> chunk(ERROR_READ_SIZE);
  for (;;) {
    const ssize_t n = ::read(err.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) {
      logger.end();
      return;
    }
    if (!logger.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return;
  }
}

void start_error_logger(process::UniqueFd err, ErrorLog how, const Readers& readers) {
  if (!err) return;
  const std::string target = how.target;
  ErrorLogger logger(std::move(how));
  if (const auto* tasks = std::get_if<OnTasks>(&readers)) {
    asio::co_spawn(tasks->executor,
                   log_errors_task(asio::posix::stream_descriptor(tasks->executor, err.release()), std::move(logger)),
                   asio::detached);
    return;
  }
  // Failing to start a thread is fatal, as for every thread of this system.
  try {
    std::thread(log_errors_thread, std::move(err), std::move(logger)).detach();
  } catch (const std::system_error& e) {
    zarvo_core::log::get(target)->critical("cannot start a thread: {}", e.what());
    std::abort();
  }
}

asio::awaitable<void> read_frames_task(asio::posix::stream_descriptor out, std::unique_ptr<Framer> framer,
                                       encode::FrameSender frames) {
  std::vector<std::uint8_t> chunk(OUTPUT_READ_SIZE);
  std::vector<EncodedFrame> framed;
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(chunk), nothrow_awaitable);
    if (ec || n == 0) co_return;
    framed.clear();
    const bool more = framer->feed(std::span<const std::uint8_t>(chunk.data(), n), framed);
    for (EncodedFrame& frame : framed) {
      auto sent = co_await frames.send(std::move(frame));  // waits, suspended, while the channel is full
      if (!sent) co_return;
    }
    if (!more) co_return;
  }
}

void read_frames_thread(process::UniqueFd out, std::unique_ptr<Framer> framer, encode::FrameSender frames) {
  std::vector<std::uint8_t> chunk(OUTPUT_READ_SIZE);
  std::vector<EncodedFrame> framed;
  for (;;) {
    const ssize_t n = ::read(out.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    framed.clear();
    const bool more = framer->feed(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)), framed);
    for (EncodedFrame& frame : framed) {
      if (!frames.send_blocking(std::move(frame))) return;  // blocks while the channel is full
    }
    if (!more) return;
  }
}

}  // namespace

std::expected<ChildPipe, Error> ChildPipe::start_unframed(process::Command command, ErrorLog errors,
                                                          Readers readers) {
  command.out = process::Stdio::piped();
  command.err = process::Stdio::piped();
  auto child = process::Child::spawn(std::move(command));
  if (!child) return std::unexpected(io_error(child.error()));
  start_error_logger(child->take_stderr(), std::move(errors), readers);
  return ChildPipe(std::move(*child));
}

std::expected<std::pair<ChildPipe, FrameReceiver>, Error> ChildPipe::start(process::Command command, Output output,
                                                                           ErrorLog errors, Readers readers) {
  auto started = start_unframed(std::move(command), std::move(errors), readers);
  if (!started) return std::unexpected(started.error());
  process::UniqueFd out = started->take_stdout();
  if (!out) return std::unexpected(Error{Error::Other{std::move(output.missing)}});
  auto channel = zarvo_core::channel::BoundedChannel<EncodedFrame>::create(output.capacity);
  if (const auto* tasks = std::get_if<OnTasks>(&readers)) {
    asio::co_spawn(tasks->executor,
                   read_frames_task(asio::posix::stream_descriptor(tasks->executor, out.release()),
                                    std::move(output.framer), std::move(channel.first)),
                   asio::detached);
  } else {
    const std::string& name = std::get<OnThreads>(readers).reader_name;
    try {
      std::thread reader(read_frames_thread, std::move(out), std::move(output.framer), std::move(channel.first));
      if (!name.empty()) ::pthread_setname_np(reader.native_handle(), name.c_str());
      reader.detach();
    } catch (const std::system_error& e) {
      return std::unexpected(Error{Error::Other{e.code().message()}});
    }
  }
  return std::pair{std::move(*started), std::move(channel.second)};
}

void ChildPipe::kill_and_close_stdin() {
  (void)child_.kill();  // sends nothing once the status is collected; a failure to send is ignored
  child_.take_stdin();
}

std::expected<process::ExitStatus, process::Error> ChildPipe::stop() {
  kill_and_close_stdin();
  return child_.wait();
}

asio::awaitable<std::expected<process::ExitStatus, process::Error>> ChildPipe::stop_async() {
  kill_and_close_stdin();
  // A collected status is returned as it is: the process id may belong to
  // another process by now.
  auto ended = child_.try_wait();
  if (!ended) co_return std::unexpected(ended.error());
  if (*ended) co_return **ended;
  // A pidfd becomes readable once the process has ended. Where pidfds are
  // missing the wait blocks (the child has been sent SIGKILL, so not for long).
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor waiter(co_await asio::this_coro::executor, pidfd);
    (void)co_await waiter.async_wait(asio::posix::stream_descriptor::wait_read, nothrow_awaitable);
  }
  co_return child_.wait();
}

}  // namespace zarvo_media::child_pipe
