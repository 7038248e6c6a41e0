/*
 * Spawns child processes with posix_spawn, wiring each standard stream to inherit, /dev/null, a
 * pipe or a given descriptor. A Child owns a heap State holding the pid, the pipe ends and the
 * reaped status, all guarded by a mutex. Unless detached, destroying a Child kills and reaps a
 * process that is still running. kill, try_wait and wait coordinate through the stored status, so
 * the pid is reaped once and never signalled after being reaped. run_collect builds on spawn,
 * draining stdout and stderr together with poll before waiting.
 */
#include "zarvo_core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace zarvo_core::process {

// Closes the held descriptor unless it is the one being set, so resetting to the same value keeps
// it open.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

// Anything not ended by a signal is read as an exit code; the waits in this file never ask for
// stopped children.
ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return signaled(WTERMSIG(status));
  return exited(WEXITSTATUS(status));
}

std::string to_string(const ExitStatus& s) {
  if (auto sig = s.signal()) {
    // sigabbrev_np gives the name without its SIG prefix, or null for an unknown number. So 9
    // prints as "signal 9 (SIGKILL)".
    const char* abbrev = ::sigabbrev_np(*sig);
    if (abbrev != nullptr) return fmt::format("signal {} (SIG{})", *sig, abbrev);
    return fmt::format("signal {}", *sig);
  }
  return fmt::format("exit code {}", *s.code());
}

// Every alternative has an errno-style code field, which one generic lambda reads.
int Error::code() const {
  return std::visit([](const auto& v) { return v.code; }, value());
}

std::string to_string(const Error& e) {
  struct Visitor {
    std::string operator()(const Error::Spawn& v) const {
      return fmt::format("cannot start {}: {}", v.program, std::generic_category().message(v.code));
    }
    std::string operator()(const Error::Setup& v) const {
      return fmt::format("cannot prepare child streams ({}): {}", v.step, std::generic_category().message(v.code));
    }
    std::string operator()(const Error::System& v) const {
      return fmt::format("{} failed: {}", v.call, std::generic_category().message(v.code));
    }
  };
  return std::visit(Visitor{}, e.value());
}

// Kept on the heap because a mutex cannot move. Moving a Child moves only the pointer, leaving the
// source with a null s_.
struct Child::State {
  pid_t pid = -1;
  std::mutex mu;
  std::optional<ExitStatus> status;  // set once reaped
  // Set by detach; the destructor then leaves the process running and unreaped.
  bool detached = false;
  UniqueFd in, out, err;
};

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped{std::move(*this)};  // ends our current process first
    s_ = std::move(other.s_);
  }
  return *this;
}

// Status is read under the lock, then kill and wait run outside it because each takes the lock
// itself. Their errors are discarded.
Child::~Child() {
  if (!s_ || s_->detached) return;
  bool running;
  {
    std::lock_guard lock{s_->mu};
    running = !s_->status.has_value();
  }
  if (running) {
    (void)kill();
    (void)wait();
  }
}

pid_t Child::pid() const { return s_ ? s_->pid : -1; }
// Each take moves the descriptor out, so a second call returns an empty UniqueFd.
UniqueFd Child::take_stdin() { return s_ ? std::move(s_->in) : UniqueFd{}; }
UniqueFd Child::take_stdout() { return s_ ? std::move(s_->out) : UniqueFd{}; }
UniqueFd Child::take_stderr() { return s_ ? std::move(s_->err) : UniqueFd{}; }
void Child::detach() {
  if (s_) s_->detached = true;
}

// Signals while holding the lock, so no reap can happen between the status check and the kill.
// kill, try_wait and wait use s_ without a null check, so they need a Child that was not moved
// from.
std::expected<void, Error> Child::kill() {
  std::lock_guard lock{s_->mu};
  if (s_->status) return {};
  if (::kill(s_->pid, SIGKILL) != 0) return std::unexpected<Error>(Error::System{"kill", errno});
  return {};
}

// Non-blocking: an empty optional means the child is still running. The first reaped status is
// cached, so later calls return it without another waitpid.
std::expected<std::optional<ExitStatus>, Error> Child::try_wait() {
  std::lock_guard lock{s_->mu};
  if (s_->status) return s_->status;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(s_->pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected<Error>(Error::System{"waitpid", errno});
  if (r == 0) return std::optional<ExitStatus>{};
  s_->status = ExitStatus::from_wait_status(st);
  return s_->status;
}

std::expected<ExitStatus, Error> Child::wait() {
  for (;;) {
    {
      std::lock_guard lock{s_->mu};
      if (s_->status) return *s_->status;
    }
    // Wait without reaping, so that kill() under the lock can never hit a
    // process id that was reaped and handed to someone else meanwhile.
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // errno is saved before taking the lock, which may overwrite it.
    int wait_errno = errno;
    std::lock_guard lock{s_->mu};
    if (s_->status) return *s_->status;  // another thread reaped it
    if (r < 0) return std::unexpected<Error>(Error::System{"waitid", wait_errno});
    // Reaping happens under the lock, so kill cannot race it. WNOHANG keeps the lock from being
    // held while blocked.
    int st = 0;
    pid_t got;
    do {
      got = ::waitpid(s_->pid, &st, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected<Error>(Error::System{"waitpid", errno});
    // A zero result means nothing was reaped yet, so the loop waits again.
    if (got == s_->pid) {
      s_->status = ExitStatus::from_wait_status(st);
      return *s_->status;
    }
  }
}

namespace {

// Moves a descriptor that would collide with the standard streams above them,
// so that the dup2 steps in the child cannot overwrite each other's sources.
std::expected<UniqueFd, Error> above_stdio(int fd, const char* step) {
  // Returns the lowest free descriptor at or above 3, marked close-on-exec. For example, a pipe
  // end that landed on 1 because stdout was closed is copied up before any dup2 can overwrite 1.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected<Error>(Error::Setup{step, errno});
  return UniqueFd{copy};
}

// Destroys the file actions only if init succeeded, and forbids copying so they are never
// destroyed twice.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

// Same ownership rule as FileActions, for spawn attributes.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&a_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&a_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_{};
  bool ok_ = false;
};

}  // namespace

// Prepares each stream's child-side descriptor, then the file actions, signal attributes, argv and
// environment, and spawns. Every early return closes whatever was opened so far through UniqueFd.
std::expected<Child, Error> Child::spawn(Command cmd) {
  auto state = std::make_unique<State>();
  // Descriptors the child reads from; closed here when spawn returns.
  std::array<UniqueFd, 3> child_side;
  // Holds the source descriptor to dup2 onto stream i, or -1 to inherit. A given descriptor of 3
  // or more is used directly and stays owned by the caller.
  std::array<int, 3> child_fd{-1, -1, -1};
  UniqueFd devnull;

  std::array<Stdio*, 3> streams{&cmd.in, &cmd.out, &cmd.err};
  for (int i = 0; i < 3; ++i) {
    Stdio& s = *streams[i];
    switch (s.kind()) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null: {
        // One /dev/null descriptor, opened read-write, serves every stream set to Null.
        if (!devnull) {
          int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          if (fd < 0) return std::unexpected<Error>(Error::Setup{"open /dev/null", errno});
          devnull.reset(fd);
          if (fd < 3) {
            auto moved = above_stdio(fd, "dup /dev/null");
            if (!moved) return std::unexpected(moved.error());
            devnull = std::move(*moved);
          }
        }
        child_fd[i] = devnull.get();
        break;
      }
      case Stdio::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected<Error>(Error::Setup{"pipe", errno});
        UniqueFd rd{p[0]}, wr{p[1]};
        // For stdin the parent keeps the write end; for stdout and stderr it keeps the read end.
        UniqueFd& mine = (i == 0) ? wr : rd;
        UniqueFd& theirs = (i == 0) ? rd : wr;
        if (theirs.get() < 3) {
          auto moved = above_stdio(theirs.get(), "dup pipe");
          if (!moved) return std::unexpected(moved.error());
          theirs = std::move(*moved);
        }
        child_fd[i] = theirs.get();
        child_side[i] = std::move(theirs);
        (i == 0 ? state->in : i == 1 ? state->out : state->err) = std::move(mine);
        break;
      }
      case Stdio::Kind::Fd: {
        // A negative descriptor is rejected as EBADF before anything is spawned.
        if (s.fd() < 0) return std::unexpected<Error>(Error::Setup{"given descriptor", EBADF});
        if (s.fd() < 3) {
          auto moved = above_stdio(s.fd(), "dup given descriptor");
          if (!moved) return std::unexpected(moved.error());
          child_fd[i] = moved->get();
          child_side[i] = std::move(*moved);
        } else {
          child_fd[i] = s.fd();
        }
        break;
      }
    }
  }

  FileActions fa;
  if (!fa.ok()) return std::unexpected<Error>(Error::Setup{"file actions", ENOMEM});
  for (int i = 0; i < 3; ++i) {
    // dup2 onto 0/1/2 clears close-on-exec on the copy; the source stays
    // close-on-exec (all sources are >= 3 here, never equal to the target).
    if (child_fd[i] >= 0) {
      int r = ::posix_spawn_file_actions_adddup2(fa.get(), child_fd[i], i);
      if (r != 0) return std::unexpected<Error>(Error::Setup{"file actions", r});
    }
  }
  // Nothing else reaches the child. Libraries open descriptors without
  // close-on-exec (the log file's sink among them); a child that inherited
  // one would hold it, and any pipe end among them, for as long as it runs.
  if (int r = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3); r != 0) {
    return std::unexpected<Error>(Error::Setup{"file actions", r});
  }

  SpawnAttr attr;
  if (!attr.ok()) return std::unexpected<Error>(Error::Setup{"spawn attributes", ENOMEM});
  // The child starts with no blocked signals and the default action for
  // SIGPIPE, whatever this process set up for its own threads (an ignored
  // SIGPIPE would otherwise carry over through exec).
  sigset_t empty, def;
  sigemptyset(&empty);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  ::posix_spawnattr_setsigmask(attr.get(), &empty);
  ::posix_spawnattr_setsigdefault(attr.get(), &def);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv[0] is the program string as given, followed by args and a null terminator. The pointers
  // stay valid because cmd is a local that lives until spawn returns.
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(cmd.program.data());
  for (auto& a : cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  // With env set, the child sees only those entries; otherwise it gets this process's environment.
  if (cmd.env) {
    envp.reserve(cmd.env->size() + 1);
    for (auto& e : *cmd.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // A name without a slash is searched for on PATH by posix_spawnp; any slash means the name is
  // used as a path.
  const bool search = cmd.program.find('/') == std::string::npos;
  int r = search ? ::posix_spawnp(&pid, cmd.program.c_str(), fa.get(), attr.get(), argv.data(), env)
                 : ::posix_spawn(&pid, cmd.program.c_str(), fa.get(), attr.get(), argv.data(), env);
  // posix_spawn returns the error number instead of setting errno, so that number becomes the
  // Spawn error's code.
  if (r != 0) return std::unexpected<Error>(Error::Spawn{cmd.program, r});
  state->pid = pid;
  return Child{std::move(state)};
}

// Reads until end of file or an error other than EINTR. An error ends the loop with whatever was
// gathered, just as end of file does.
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Returns false on an error or a zero-length write, in which case part of the data may already be
// written.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Both output streams are forced to pipes; stdin keeps whatever the command asked for.
std::expected<Output, Error> run_collect(Command cmd) {
  cmd.out = Stdio::piped();
  cmd.err = Stdio::piped();
  auto child = Child::spawn(std::move(cmd));
  if (!child) return std::unexpected(child.error());
  // A piped stdin is closed at once: the child reads end of file.
  child->take_stdin();
  std::array<UniqueFd, 2> fds{child->take_stdout(), child->take_stderr()};
  std::array<std::string, 2> text;
  char buf[65536];
  // Reading whichever pipe is ready keeps a child that fills one pipe from stalling while the
  // parent blocks on the other. Each pass rebuilds the poll set from the descriptors still open,
  // and the loop ends when both have reached end of file.
  for (;;) {
    std::array<pollfd, 2> p{};
    nfds_t n = 0;
    std::array<int, 2> which{};
    for (int i = 0; i < 2; ++i) {
      if (fds[i]) {
        p[n] = pollfd{fds[i].get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    if (n == 0) break;
    int r = ::poll(p.data(), n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected<Error>(Error::System{"poll", errno});
    }
    for (nfds_t k = 0; k < n; ++k) {
      // POLLHUP or POLLERR also count as ready. The read then returns 0 or an error, and the
      // descriptor is closed.
      if (p[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i].get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].reset();
      } else {
        text[i].append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  // Waits only after both pipes close. A child that closes its streams but keeps running still
  // blocks here until it exits.
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  return Output{*status, std::move(text[0]), std::move(text[1])};
}

}  // namespace zarvo_core::process
