/*
 * Checks zarvo_core::process end to end on Linux: spawning a Command, the Stdio choice for each
 * standard stream, exit statuses, waiting and killing, ownership of the child, and descriptor
 * hygiene. Each test builds a Command, often through sh, spawns it, takes the pipe ends it needs
 * and waits. The helpers read /proc to count our descriptors and to see which pipes a child holds,
 * naming pipes by inode as /proc shows them. Dropping a Child kills and reaps it unless it was
 * detached, so tests rely on scope for cleanup.
 */
#include "zarvo_core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/streambuf.hpp>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "zarvo_test/proc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarvo_core::process;

// sh is given by name, so spawn has to find it on PATH.
Command sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// The iterator's own descriptor is counted too, but in every count alike, so before and after
// counts can still be compared.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// What the process's descriptors point at; none once it is gone.
std::set<std::string> fd_targets(pid_t pid) {
  std::set<std::string> out;
  // A process that is gone has no fd folder, which value_or turns into an empty set; a link that
  // vanished meanwhile is skipped.
  for (const std::string& fd : zarvo_test::proc::entries(pid, "fd").value_or(std::vector<std::string>{})) {
    if (auto target = zarvo_test::proc::link(pid, "fd/" + fd)) out.insert(std::move(*target));
  }
  return out;
}

// /proc shows a pipe descriptor as pipe:[inode], so this name can be compared with what fd_targets
// returns.
std::string pipe_name(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Signal 0 only checks the pid, and it also succeeds for a zombie.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ProcessStatus, ExitCodesAndSignalsAreReported) {
  struct Case {
    const char* script;
    ExitStatus want;
  };
  // kill with $$ makes the shell signal itself, so the status is a signal rather than an exit
  // code.
  const Case cases[] = {
      {"exit 0", ExitStatus::exited(0)},
      {"exit 3", ExitStatus::exited(3)},
      {"exit 255", ExitStatus::exited(255)},
      {"kill -TERM $$", ExitStatus::signaled(SIGTERM)},
      {"kill -KILL $$", ExitStatus::signaled(SIGKILL)},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(sh(c.script));
    ASSERT_TRUE(child) << to_string(child.error());
    auto st = child->wait();
    ASSERT_TRUE(st) << to_string(st.error());
    EXPECT_EQ(*st, c.want) << c.script << " gave " << to_string(*st);
    // A second wait gives the same answer.
    EXPECT_EQ(child->wait().value(), c.want);
    EXPECT_EQ(child->try_wait().value(), c.want);
  }
  EXPECT_TRUE(ExitStatus::exited(0).success());
  EXPECT_FALSE(ExitStatus::exited(1).success());
  EXPECT_FALSE(ExitStatus::signaled(9).success());
  EXPECT_EQ(to_string(ExitStatus::exited(3)), "exit code 3");
  EXPECT_EQ(to_string(ExitStatus::signaled(SIGKILL)), "signal 9 (SIGKILL)");
}

TEST(ProcessSpawn, FailuresAreErrorValuesAndLeakNothing) {
  auto dir = fs::temp_directory_path();
  struct Case {
    std::string program;
    int want_errno;
  };
  // A missing name or path fails with ENOENT; a directory exists but cannot be executed, hence
  // EACCES.
  const Case cases[] = {
      {"zarvo-no-such-program-anywhere", ENOENT},
      {"/nonexistent-zarvo-dir/prog", ENOENT},
      {dir.string(), EACCES},
  };
  // Pipes for in and out are requested in each case, so an equal count after the loop shows
  // nothing was left open when starting failed.
  const auto before = open_fd_count();
  for (const auto& c : cases) {
    Command cmd;
    cmd.program = c.program;
    cmd.in = Stdio::piped();
    cmd.out = Stdio::piped();
    cmd.err = Stdio::null();
    auto child = Child::spawn(std::move(cmd));
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), Error(Error::Spawn{c.program, c.want_errno})) << to_string(child.error());
    EXPECT_EQ(child.error().code(), c.want_errno);
  }
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_EQ(to_string(Error(Error::Spawn{"ffmpeg", ENOENT})), "cannot start ffmpeg: No such file or directory");

  Command bad = sh("true");
  // -1 is not a descriptor: this fails as Error::Setup with EBADF, not as a Spawn error.
  bad.in = Stdio::borrow(-1);
  auto r = Child::spawn(std::move(bad));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<Error::Setup>(r.error().value()));
  EXPECT_EQ(r.error().code(), EBADF);
}

TEST(ProcessStreams, PipesCarryDataBothWays) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "tr a-z A-Z; echo done >&2"};
  cmd.in = Stdio::piped();
  cmd.out = Stdio::piped();
  cmd.err = Stdio::piped();
  auto child = Child::spawn(std::move(cmd));
  ASSERT_TRUE(child) << to_string(child.error());
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  ASSERT_TRUE(in && out && err);
  EXPECT_FALSE(child->take_stdout()) << "a stream is taken once";
  ASSERT_TRUE(write_all(in.get(), "hello\nworld\n"));
  in.reset();  // end of file for the child
  // Reading all of stdout before stderr works here only because stderr gets five bytes, well
  // within a pipe buffer.
  EXPECT_EQ(read_to_end(out.get()), "HELLO\nWORLD\n");
  EXPECT_EQ(read_to_end(err.get()), "done\n");
  EXPECT_EQ(child->wait().value(), ExitStatus::exited(0));
}

TEST(ProcessStreams, NullAndInheritedStreams) {
  // The child tells where its descriptors 0 and 2 point.
  Command cmd = sh("readlink /proc/self/fd/0; readlink /proc/self/fd/2");
  cmd.in = Stdio::null();
  cmd.out = Stdio::piped();
  cmd.err = Stdio::null();
  auto child = Child::spawn(std::move(cmd));
  ASSERT_TRUE(child);
  UniqueFd out = child->take_stdout();
  // Both null streams point at /dev/null.
  EXPECT_EQ(read_to_end(out.get()), "/dev/null\n/dev/null\n");
  EXPECT_FALSE(child->take_stdin()) << "no pipe for a /dev/null stream";
  EXPECT_EQ(child->wait().value(), ExitStatus::exited(0));

  // Inherited: the child's stderr is the same open file as ours.
  std::error_code ec;
  auto ours = fs::read_symlink("/proc/self/fd/2", ec);
  ASSERT_FALSE(ec);
  // in and err are left at their default, which for err is checked here to be inheritance.
  Command inh = sh("readlink /proc/self/fd/2");
  inh.out = Stdio::piped();
  auto c2 = Child::spawn(std::move(inh));
  ASSERT_TRUE(c2);
  UniqueFd out2 = c2->take_stdout();
  EXPECT_EQ(read_to_end(out2.get()), ours.string() + "\n");
  c2->wait();
}

TEST(ProcessStreams, GivenDescriptors) {
  // One child's stdout becomes the next one's stdin; our copy is closed at
  // once, so the second child sees end of file when the first one ends.
  Command a = sh("printf 'abc\\ndef\\n'");
  a.out = Stdio::piped();
  auto first = Child::spawn(std::move(a));
  ASSERT_TRUE(first);
  Command b = sh("tr a-z A-Z");
  b.in = Stdio::from(first->take_stdout());
  b.out = Stdio::piped();
  auto second = Child::spawn(std::move(b));
  ASSERT_TRUE(second);
  UniqueFd out = second->take_stdout();
  EXPECT_EQ(read_to_end(out.get()), "ABC\nDEF\n");
  EXPECT_EQ(first->wait().value(), ExitStatus::exited(0));
  EXPECT_EQ(second->wait().value(), ExitStatus::exited(0));

  // A borrowed descriptor stays ours.
  char path[] = "/tmp/zarvo-proc-XXXXXX";
  // The name is unlinked at once; the open descriptor keeps the file usable until it is closed.
  UniqueFd file{::mkstemp(path)};
  ASSERT_TRUE(file);
  ::unlink(path);
  Command c = sh("echo to-file");
  c.out = Stdio::borrow(file.get());
  auto third = Child::spawn(std::move(c));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->wait().value(), ExitStatus::exited(0));
  EXPECT_GE(::fcntl(file.get(), F_GETFD), 0) << "borrowed descriptor still open";
  // The child wrote through the same open file and moved the shared offset, so we seek back before
  // reading.
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_to_end(file.get()), "to-file\n");
}

TEST(ProcessEnvironment, OverrideReplacesTheWholeEnvironment) {
  ::setenv("ZARVO_PROCESS_TEST_VAR", "inherited", 1);
  {
    Command cmd;
    cmd.program = "/usr/bin/env";
    // Each entry is passed as one string, so "two words" needs no quoting; env printing only these
    // two shows nothing was inherited.
    cmd.env = std::vector<std::string>{"A=1", "B=two words"};
    auto out = run_collect(std::move(cmd));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "A=1\nB=two words\n");
  }
  {
    // With env unset the child inherits our environment, including the variable set above.
    auto out = run_collect(sh("echo \"$ZARVO_PROCESS_TEST_VAR\""));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "inherited\n");
  }
  ::unsetenv("ZARVO_PROCESS_TEST_VAR");
}

TEST(ProcessKill, KillWaitAndTryWait) {
  // exec lets sleep take over the shell's pid, so kill hits the process being waited for.
  auto child = Child::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  // A running child gives a value holding nullopt, not an error.
  EXPECT_EQ(*running, std::nullopt);
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value(), ExitStatus::signaled(SIGKILL));
  // Once reaped, kill does nothing and reports no error.
  EXPECT_TRUE(child->kill());

  // try_wait picks up an ended child without blocking.
  auto quick = Child::spawn(sh("exit 7"));
  ASSERT_TRUE(quick);
  std::optional<ExitStatus> st;
  // Polls every 5 ms until the exit is picked up.
  while (!st) {
    auto r = quick->try_wait();
    ASSERT_TRUE(r);
    st = *r;
    if (!st) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(*st, ExitStatus::exited(7));
}

TEST(ProcessKill, KillFromAnotherThreadEndsABlockedWait) {
  auto child = Child::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child);
  // std::expected needs a value to start with; exited(-1) is overwritten by the waiter.
  std::expected<ExitStatus, Error> got = ExitStatus::exited(-1);
  std::thread waiter([&] { got = child->wait(); });
  // Whether or not the waiter is already blocked when kill runs, wait returns the SIGKILL status.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(child->kill());
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ExitStatus::signaled(SIGKILL));
}

TEST(ProcessLifetime, DropKillsAndReapsUnlessDetached) {
  pid_t pid;
  {
    auto child = Child::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(process_exists(pid));
  }
  // Killed and reaped: not even a zombie is left.
  EXPECT_FALSE(process_exists(pid));
  // waitpid fails because no child with this pid is left to reap.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);

  {
    auto child = Child::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
    // A detached child outlives its Child, so the test kills and reaps it itself.
    child->detach();
  }
  EXPECT_TRUE(process_exists(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessLifetime, MovesKeepOneOwner) {
  auto a = Child::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(a);
  const pid_t first = a->pid();
  // The moved-to Child now owns the process under the same pid.
  Child owner = std::move(*a);
  EXPECT_EQ(owner.pid(), first);
  auto b = Child::spawn(sh("exit 5"));
  ASSERT_TRUE(b);
  // Assigning over a running child ends that child.
  owner = std::move(*b);
  // kill(pid, 0) would still succeed for a zombie, so this also shows the old child was reaped.
  EXPECT_FALSE(process_exists(first));
  EXPECT_EQ(owner.wait().value(), ExitStatus::exited(5));
}

TEST(ProcessDescriptors, NoLeaksAndNoStrayPipeEndsInOtherChildren) {
  const auto before = open_fd_count();
  {
    Command a;
    a.program = "cat";
    a.in = Stdio::piped();
    a.out = Stdio::piped();
    a.err = Stdio::piped();
    auto holder = Child::spawn(std::move(a));
    ASSERT_TRUE(holder);
    UniqueFd in = holder->take_stdin();
    const std::string in_pipe = pipe_name(in.get());
    // take_stdout returns a temporary UniqueFd, closed at the end of this statement once its name
    // has been read.
    const std::string out_pipe = pipe_name(holder->take_stdout().get());

    // A pipe opened the way some libraries open their files: without
    // close-on-exec.
    int loose[2];
    // Plain pipe() leaves close-on-exec unset on both ends.
    ASSERT_EQ(::pipe(loose), 0);
    UniqueFd loose_rd{loose[0]}, loose_wr{loose[1]};
    const std::string loose_pipe = pipe_name(loose_wr.get());

    // Started while our ends of the first child's pipes are open.
    auto other = Child::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(other);
    // With exec sleep, the listed descriptors are those of the very process spawn started.
    auto targets = fd_targets(other->pid());
    EXPECT_FALSE(targets.contains(in_pipe));
    EXPECT_FALSE(targets.contains(out_pipe));
    // Passing means the child gets none of our descriptors above 2, even those not marked
    // close-on-exec.
    EXPECT_FALSE(targets.contains(loose_pipe)) << "a descriptor without close-on-exec reached the child";
    // Our pipe ends are close-on-exec.
    EXPECT_TRUE(::fcntl(in.get(), F_GETFD) & FD_CLOEXEC);
  }
  // Leaving the scope drops both children and every UniqueFd, so nothing opened inside may remain.
  EXPECT_EQ(open_fd_count(), before);
}

TEST(ProcessDescriptors, ChildDiesOfSigpipeEvenWhenWeIgnoreIt) {
  // An ignored signal stays ignored across exec, so the child can die of SIGPIPE only if spawn
  // sets SIGPIPE back to its default.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  Command cmd;
  cmd.program = "yes";
  cmd.out = Stdio::piped();
  auto child = Child::spawn(std::move(cmd));
  ASSERT_TRUE(child);
  // Closing the only read end makes the next write by yes raise SIGPIPE.
  child->take_stdout().reset();
  EXPECT_EQ(child->wait().value(), ExitStatus::signaled(SIGPIPE));
  ::signal(SIGPIPE, old);
}

TEST(ProcessCollect, ReadsBothStreamsWithoutDeadlock) {
  // More than a pipe buffer on each stream, stderr first: a reader that
  // drained stdout before stderr would hang here.
  auto out = run_collect(sh("head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; echo x >&2; exit 4"));
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(out->status, ExitStatus::exited(4));
  EXPECT_EQ(out->out.size(), 200000u);
  EXPECT_EQ(out->err.size(), 300002u);
  EXPECT_EQ(out->err.substr(300000), "x\n");

  Command none;
  none.program = "zarvo-no-such-program-anywhere";
  // A program that cannot start comes back from run_collect as an error carrying its errno.
  auto missing = run_collect(std::move(none));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST(ProcessAsio, PipeEndsWorkAsStreamDescriptors) {
  Command cmd = sh("seq 1 20000");
  cmd.out = Stdio::piped();
  auto child = Child::spawn(std::move(cmd));
  ASSERT_TRUE(child);
  boost::asio::io_context io;
  // release() hands the descriptor to the stream_descriptor, which then closes it, so the UniqueFd
  // must give it up to avoid a second close.
  boost::asio::posix::stream_descriptor sd{io, child->take_stdout().release()};
  boost::asio::streambuf buf;
  boost::system::error_code result;
  // async_read into a streambuf keeps reading until an error; end of file is the one expected
  // here.
  boost::asio::async_read(sd, buf, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  io.run();
  EXPECT_EQ(result, boost::asio::error::eof);
  std::string text{boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data())};
  EXPECT_TRUE(text.starts_with("1\n2\n"));
  EXPECT_TRUE(text.ends_with("\n20000\n"));
  EXPECT_EQ(child->wait().value(), ExitStatus::exited(0));
}

}  // namespace
