#pragma once
// Child processes: the one way this program starts another program.
//
//   process::Command cmd{.program = "ffmpeg", .args = {"-version"}};
//   cmd.out = process::Stdio::piped();
//   auto child = process::Child::spawn(std::move(cmd));  // or why it did not start
//   process::UniqueFd out = child->take_stdout();         // ours to read
//   auto status = child->wait();                          // exit code or signal
//
// A child is started with posix_spawn (posix_spawnp when the program name has
// no slash, searching the PATH of this process). Each of its standard streams
// is a pipe to us, /dev/null, our own stream, or a descriptor we hand over.
// Every descriptor this module opens is close-on-exec, so a child only ever
// holds its three standard streams and nothing of another child's pipes.
//
// The parent's pipe ends are plain owned descriptors (UniqueFd); release one
// into a boost::asio::posix::stream_descriptor to read or write it
// asynchronously, or read it blocking.
//
// A Child that is dropped while its process still runs kills it with SIGKILL
// and reaps it, unless it was detached.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarvo_core/error_of.hpp"
#include "zarvo_core/format.hpp"

namespace zarvo_core::process {

// An owned file descriptor, closed on destruction. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership; the caller closes the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How one standard stream of a child is set up.
class Stdio {
 public:
  enum class Kind : std::uint8_t { Inherit, Null, Pipe, Fd };

  // The child shares this process's stream.
  static Stdio inherit() { return Stdio{Kind::Inherit}; }
  // The child's stream is /dev/null.
  static Stdio null() { return Stdio{Kind::Null}; }
  // A new pipe; the parent's end is taken from the Child with take_stdin/out/err.
  static Stdio piped() { return Stdio{Kind::Pipe}; }
  // The child gets a copy of `fd`; the caller keeps `fd` open and owns it.
  static Stdio borrow(int fd) {
    Stdio s{Kind::Fd};
    s.borrowed_ = fd;
    return s;
  }
  // The child gets `fd`; this process's copy is closed once the child is
  // started (or the spawn failed). E.g. another child's stdout as stdin.
  static Stdio from(UniqueFd fd) {
    Stdio s{Kind::Fd};
    s.owned_ = std::move(fd);
    return s;
  }

  Kind kind() const { return kind_; }
  // The descriptor handed over, for Kind::Fd.
  int fd() const { return owned_.valid() ? owned_.get() : borrowed_; }

 private:
  explicit Stdio(Kind k) : kind_(k) {}
  Kind kind_;
  int borrowed_ = -1;
  UniqueFd owned_;
};

// What to run.
struct Command {
  // A path, or a bare name searched in PATH.
  std::string program;
  // Arguments after argv[0] (argv[0] is `program`).
  std::vector<std::string> args;
  // When set, the child's whole environment ("NAME=value" entries) instead of
  // a copy of ours.
  std::optional<std::vector<std::string>> env;
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
};

// How a child ended: an exit code or the signal that ended it.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus{false, code}; }
  static ExitStatus signaled(int sig) { return ExitStatus{true, sig}; }
  // From a waitpid status word of a process that has ended.
  static ExitStatus from_wait_status(int status);

  bool success() const { return !by_signal_ && value_ == 0; }
  std::optional<int> code() const { return by_signal_ ? std::nullopt : std::optional<int>{value_}; }
  std::optional<int> signal() const { return by_signal_ ? std::optional<int>{value_} : std::nullopt; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(bool by_signal, int value) : by_signal_(by_signal), value_(value) {}
  bool by_signal_;
  int value_;
};

// "exit code 3", "signal 9 (Killed)".
std::string to_string(const ExitStatus& s);

// Why an operation on a child failed.
struct ErrorKinds {
  // posix_spawn refused or the program could not be executed (ENOENT for a
  // program that does not exist, EACCES for one that may not be run, ...).
  struct Spawn {
    std::string program;
    int code;
    friend bool operator==(const Spawn&, const Spawn&) = default;
  };
  // Preparing the child's streams failed (pipe, /dev/null, descriptor copy).
  struct Setup {
    std::string step;
    int code;
    friend bool operator==(const Setup&, const Setup&) = default;
  };
  // Waiting for or signalling the child failed.
  struct System {
    std::string call;
    int code;
    friend bool operator==(const System&, const System&) = default;
  };

  using Value = std::variant<Spawn, Setup, System>;
};

class Error : public zarvo_core::ErrorOf<ErrorKinds> {
 public:
  using ErrorOf::ErrorOf;
  // The errno value behind the failure.
  int code() const;
};

// "cannot start ffmpeg: No such file or directory", ...
std::string to_string(const Error& e);

// A started child process.
class Child {
 public:
  static std::expected<Child, Error> spawn(Command cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (SIGKILL) and reaps a process that still runs, unless detached.
  ~Child();

  pid_t pid() const;

  // The parent's end of a piped stream; invalid when the stream was not
  // piped or was already taken. Closing the stdin end gives the child EOF.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Sends SIGKILL. Does nothing once the child has been reaped by wait or
  // try_wait, so it never signals a recycled process id.
  std::expected<void, Error> kill();

  // Blocks until the child ends and returns how it ended. May be called
  // again, and from another thread while kill or try_wait run.
  std::expected<ExitStatus, Error> wait();
  // The exit status when the child has ended, none while it runs.
  std::expected<std::optional<ExitStatus>, Error> try_wait();

  // Lets the process run on: the destructor neither kills nor reaps it.
  void detach();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// What a child wrote and how it ended.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `cmd` with stdout and stderr piped (whatever cmd.out/cmd.err say),
// reads both to the end, waits, and returns everything.
std::expected<Output, Error> run_collect(Command cmd);

// Reads `fd` until end of file (retrying on EINTR). A read error ends the
// reading; what was read until then is returned.
std::string read_to_end(int fd);
// Writes all of `data` to `fd`; false on an error.
bool write_all(int fd, std::string_view data);

}  // namespace zarvo_core::process
