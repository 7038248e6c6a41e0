// zarvo_test::proc on a machine where processes start and end all the time:
// one that has gone reads as nothing, whenever it goes.
#include "zarvo_test/proc.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo_core/process.hpp"
#include "zarvo_test/checks.hpp"
#include "zarvo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = zarvo_test::proc;
namespace process = zarvo_core::process;

process::Child start(const std::string& program, std::vector<std::string> args,
                     process::Stdio in = process::Stdio::null(), process::Stdio out = process::Stdio::null()) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.in = std::move(in);
  cmd.out = std::move(out);
  auto child = process::Child::spawn(std::move(cmd));
  if (!child) throw std::runtime_error("cannot start " + program);
  return std::move(*child);
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// --- one child, as far as it got ---

enum class Stage { Running, EndedNotReaped, Reaped };

struct StageCase {
  const char* name;
  Stage stage;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class ProcOfOneChild : public ::testing::TestWithParam<StageCase> {};

TEST_P(ProcOfOneChild, ReadsWhatIsLeftOfIt) {
  const Stage stage = GetParam().stage;
  // A name with spaces and parentheses: the stat fields start after the last ')'.
  zarvo_test::TempDir dir("zarvo-proc");
  const fs::path program = dir / "a) (b c";
  fs::copy_file("/bin/sleep", program);
  auto child = start(program.string(), {stage == Stage::Running ? "30" : "0"});
  const pid_t pid = child.pid();
  if (stage != Stage::Running) {
    // Until it has ended, without collecting its exit: a zombie.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  }
  if (stage == Stage::Reaped) {
    ASSERT_TRUE(child.wait());
  }

  const bool present = stage != Stage::Reaped;
  const auto stat = proc::stat(pid);
  ASSERT_EQ(stat.has_value(), present);
  EXPECT_EQ(proc::read(pid, "comm").has_value(), present);
  EXPECT_EQ(proc::entries(pid, "task").has_value(), present);
  EXPECT_EQ(contains(proc::children(), pid), present);
  EXPECT_EQ(contains(proc::children_by_parent(::getpid()), pid), present);
  if (!present) return;
  EXPECT_EQ(stat->name, "a) (b c");
  EXPECT_EQ(stat->parent, ::getpid());
  EXPECT_EQ(stat->state == 'Z', stage == Stage::EndedNotReaped) << stat->state;
}

INSTANTIATE_TEST_SUITE_P(Stages, ProcOfOneChild,
                         ::testing::Values(StageCase{"Running", Stage::Running},
                                           StageCase{"EndedNotReaped", Stage::EndedNotReaped},
                                           StageCase{"Reaped", Stage::Reaped}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The direct fault: the file was opened while the process ran and is read
// after it has been reaped (the kernel then fails the read with ESRCH).
TEST(ProcRead, AFileOfAProcessReapedSinceItsOpenReadsAsGone) {
  auto child = start("sleep", {"30"});
  const std::string path = "/proc/" + std::to_string(child.pid()) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(child.kill());
  ASSERT_TRUE(child.wait());
  std::optional<std::string> text;
  EXPECT_NO_THROW(text = proc::read_all(fd));
  ::close(fd);
  EXPECT_FALSE(text);
}

TEST(ProcChildren, DescendantsComeEachAfterItsParent) {
  // A shell whose child reads the shell's input: the end of our input ends
  // the grandchild, then the shell, on every path out of this test.
  auto shell = start("sh", {"-c", "exec 3<&0; cat <&3 >/dev/null & echo started; wait"}, process::Stdio::piped(),
                     process::Stdio::piped());
  auto in = shell.take_stdin();
  auto out = shell.take_stdout();
  char line[16];
  ASSERT_GT(::read(out.get(), line, sizeof line), 0) << "the shell started nothing";

  const auto below = proc::descendants(shell.pid());
  ASSERT_EQ(below.size(), 1u);
  const auto grandchild = proc::stat(below[0]);
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(grandchild->parent, shell.pid());
  const auto ours = proc::descendants(::getpid());
  const auto at_shell = std::find(ours.begin(), ours.end(), shell.pid());
  const auto at_grandchild = std::find(ours.begin(), ours.end(), below[0]);
  ASSERT_NE(at_shell, ours.end());
  ASSERT_NE(at_grandchild, ours.end());
  EXPECT_LT(at_shell, at_grandchild);

  in.reset();
  EXPECT_TRUE(shell.wait());
}

// --- while processes start and end as fast as they can ---

// Children of this process started and reaped on a thread of their own, and
// processes that are not ours started and ended by a shell, until dropped.
class Churn {
 public:
  Churn() : others_(start("sh", {"-c", "while :; do /bin/true; done"})) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto child = start("/bin/true", {});
        (void)child.wait();
        ++reaped_;
      }
    });
  }
  ~Churn() {
    stop_ = true;
    thread_.join();
    (void)others_.kill();
    (void)others_.wait();
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

  int reaped() const { return reaped_; }

 private:
  process::Child others_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reaped_{0};
  std::thread thread_;
};

TEST(ProcUnderChurn, ListingsAndReadsOfProcessesThatEndMeanwhileNeverFail) {
  const pid_t self = ::getpid();
  // Reads every listed process at once: some have ended by then, some have
  // been reaped. Those that can still be read are below `parent`.
  auto read_each = [](const std::vector<pid_t>& pids, std::optional<pid_t> parent) {
    for (const pid_t pid : pids) {
      if (const auto s = proc::stat(pid); s && parent) {
        EXPECT_EQ(s->parent, *parent) << "state " << s->state;
      }
      (void)proc::read(pid, "wchan");
      (void)proc::entries(pid, "fd");
    }
  };
  struct Reader {
    const char* name;
    int calls;
    std::function<void()> call;
  };
  const std::vector<Reader> readers = {
      {"children", 1000, [&] { read_each(proc::children(), self); }},
      {"children_named", 1000, [] { (void)zarvo_test::children_named("true"); }},
      {"descendants", 1000, [&] { read_each(proc::descendants(self), std::nullopt); }},
      // The whole of /proc, where processes that are not ours end too.
      {"children_by_parent", 100, [&] { read_each(proc::children_by_parent(self), self); }},
  };
  Churn churn;
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    for (int i = 0; i < r.calls; ++i) ASSERT_NO_THROW(r.call());
  }
  EXPECT_GT(churn.reaped(), 0) << "no child started and ended while the helper read";
}

}  // namespace
