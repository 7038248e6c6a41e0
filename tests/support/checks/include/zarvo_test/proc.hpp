#pragma once
// What /proc says about other processes, for tests and benchmarks.
//
// Any process may end between a listing and a read of its files (a machine
// busy with other tests starts and ends processes all the time): here a
// process that has gone reads as nothing, never as an error or an exception.
//
//   for (const pid_t child : zarvo_test::proc::children())
//     if (const auto s = zarvo_test::proc::stat(child)) ... s->name, s->state
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_test::proc {

// The rest of an open /proc file; nothing when the read fails, as it does
// (ESRCH) once the file's process has ended since the file was opened.
inline std::optional<std::string> read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The file /proc/PID/NAME ("stat", "comm", "wchan", "task/TID/stat", ...);
// nothing when the process (or that thread) is gone.
inline std::optional<std::string> read(pid_t pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_all(fd);
  ::close(fd);
  return text;
}

// The names in the folder /proc/PID/NAME ("fd", "task"), without "." and
// "..": nothing when the process is gone.
inline std::optional<std::vector<std::string>> entries(pid_t pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry != "." && entry != "..") out.emplace_back(entry);
  }
  ::closedir(d);
  return out;
}

// The target of the link /proc/PID/NAME ("exe", "fd/3"): nothing when the
// process or the link is gone.
inline std::optional<std::string> link(pid_t pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

struct Stat {
  std::string name;  // the command's name (its comm, at most 15 bytes)
  char state = 0;    // 'R', 'S', 'D', ...; 'Z' once it has ended and waits to be reaped
  pid_t parent = 0;
  unsigned long long user_ticks = 0;    // CPU time in clock ticks (sysconf(_SC_CLK_TCK))
  unsigned long long system_ticks = 0;
};

namespace detail {

// The text of a stat file, "pid (name) state parent ...": the name may hold
// spaces and parentheses, so the fields start after the last ')'.
inline std::optional<Stat> parse_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Stat s;
  s.name = std::string(text.substr(open + 1, close - open - 1));
  std::istringstream fields{std::string(text.substr(close + 1))};
  // Fields 3 and 4, then 5 to 13 skipped, then 14 and 15.
  std::string skipped;
  fields >> s.state >> s.parent;
  for (int i = 5; i <= 13; ++i) fields >> skipped;
  fields >> s.user_ticks >> s.system_ticks;
  if (!fields) return std::nullopt;
  return s;
}

// The pids of a children list, "12 345 ".
inline void append_pids(std::string_view text, std::vector<pid_t>& out) {
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    if (*at == ' ' || *at == '\n') {
      ++at;
      continue;
    }
    pid_t pid = 0;
    const auto [next, ec] = std::from_chars(at, end, pid);
    if (ec != std::errc{}) break;
    out.push_back(pid);
    at = next;
  }
}

}  // namespace detail

// /proc/PID/stat (or a thread's: `file` "task/TID/stat"); nothing when it is
// gone, also while its reaper releases it (state 'X': its parent reads as 0).
inline std::optional<Stat> stat(pid_t pid, std::string_view file = "stat") {
  const auto text = read(pid, file);
  auto s = text ? detail::parse_stat(*text) : std::nullopt;
  if (s && (s->state == 'X' || s->state == 'x')) return std::nullopt;
  return s;
}

// The children of `pid` found by reading every process's parent in /proc:
// what children() falls back on where the kernel keeps no list of them.
inline std::vector<pid_t> children_by_parent(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    pid_t candidate = 0;
    const std::string_view name = e->d_name;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), candidate);
    if (ec != std::errc{} || end != name.data() + name.size()) continue;
    const auto s = stat(candidate);
    if (s && s->parent == pid) out.push_back(candidate);
  }
  ::closedir(d);
  return out;
}

// Whether this kernel keeps each thread's list of children
// (/proc/PID/task/TID/children, built with CONFIG_PROC_CHILDREN).
inline bool kernel_lists_children() {
  static const bool listed = ::access("/proc/thread-self/children", R_OK) == 0;
  return listed;
}

// The children of `pid` (this process by default), ended ones not yet reaped
// included; none when it is gone. Asks the kernel for that process's children
// alone where it can, and reads the whole of /proc only where it cannot.
inline std::vector<pid_t> children(pid_t pid = ::getpid()) {
  if (!kernel_lists_children()) return children_by_parent(pid);
  std::vector<pid_t> out;
  // A child belongs to the thread that started it: every thread's list counts.
  for (const std::string& task : entries(pid, "task").value_or(std::vector<std::string>{})) {
    if (const auto list = read(pid, "task/" + task + "/children")) detail::append_pids(*list, out);
  }
  return out;
}

// Every process below `pid`, each after its parent.
inline std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out = children(pid);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto below = children(out[i]);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

}  // namespace zarvo_test::proc
