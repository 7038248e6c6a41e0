#pragma once
// What a test leaves behind: this process's open descriptors and its
// child processes.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zarvo_test/proc.hpp"

namespace zarvo_test {

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    --n;  // the directory's own descriptor
  }
  return n;
}

// Each open descriptor of this process and what it points at, one per line
// ("7 -> socket:[1234]"): what a failed descriptor count shows.
inline std::string describe_descriptors() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      char target[512];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      out += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
    }
    ::closedir(d);
  }
  return out;
}

struct ChildProcess {
  pid_t pid;
  char state;  // 'Z' once it has ended and waits to be reaped
};

// This process's children named `name`, ended ones not yet reaped included.
inline std::vector<ChildProcess> children_named(const std::string& name) {
  std::vector<ChildProcess> out;
  for (const pid_t pid : proc::children()) {
    if (const auto s = proc::stat(pid); s && s->name == name) out.push_back({pid, s->state});
  }
  return out;
}

}  // namespace zarvo_test
