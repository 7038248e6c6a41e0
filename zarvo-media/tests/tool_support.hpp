#pragma once
// Test helpers: a temporary directory, stand-in programs, and running the
// media tool in a fresh process with a chosen environment.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo_core/process.hpp"
#include "zarvo_test/temp_dir.hpp"

namespace zarvo_media::testing {

namespace fs = std::filesystem;

// Every test's folder is named after its library.
class TempDir : public zarvo_test::TempDir {
 public:
  TempDir() : zarvo_test::TempDir("zarvo-media") {}
};

inline void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
  }
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A printf command (a shell built-in) that writes exactly `bytes`.
inline std::string printf_exact(const std::string& bytes) {
  std::string s = "printf '";
  for (unsigned char c : bytes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    s += buf;
  }
  return s + "'";
}

// A shell script that writes fixed texts, using shell built-ins only (the
// tests run it with a PATH that may hold nothing else). It logs its
// arguments, one "|"-terminated list per run, to `args_log` when given.
inline std::string stand_in_ffmpeg(const std::string& stdout_text, const std::string& stderr_text = "",
                                   const std::string& args_log = "", int exit_code = 0) {
  std::string s = "#!/bin/sh\n";
  if (!args_log.empty()) s += "{ for a in \"$@\"; do printf '%s|' \"$a\"; done; printf '\\n'; } >> '" + args_log + "'\n";
  s += printf_exact(stdout_text) + "\n";
  s += printf_exact(stderr_text) + " >&2\n";
  s += "exit " + std::to_string(exit_code) + "\n";
  return s;
}

// A stand-in ffmpeg that answers "-encoders" and "-devices" with the given
// listings on standard output.
inline std::string stand_in_lister(const std::string& encoders, const std::string& devices) {
  return "#!/bin/sh\ncase \"$4\" in\n-encoders) " + printf_exact(encoders) + ";;\n-devices) " + printf_exact(devices) +
         ";;\nesac\n";
}

#ifdef ZARVO_MEDIA_TOOL
// Copies the media tool to `exe` (so that it runs from that directory).
inline void place_tool(const fs::path& exe) {
  fs::create_directories(exe.parent_path());
  fs::copy_file(ZARVO_MEDIA_TOOL, exe, fs::copy_options::overwrite_existing);
}
#endif

struct ToolResult {
  zarvo_core::process::ExitStatus status = zarvo_core::process::ExitStatus::exited(-1);
  std::string out;
  std::map<std::string, std::string> fields;  // "key=value" lines, last one wins
  std::vector<std::string> notes;             // "note=" lines in order
};

// Runs the tool with exactly the environment `env` ("NAME=value" entries).
inline ToolResult run_tool(const fs::path& exe, std::vector<std::string> args, std::vector<std::string> env) {
  zarvo_core::process::Command cmd;
  cmd.program = exe.string();
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  cmd.in = zarvo_core::process::Stdio::null();
  auto out = zarvo_core::process::run_collect(std::move(cmd));
  ToolResult r;
  if (!out) {
    ADD_FAILURE() << zarvo_core::process::to_string(out.error());
    return r;
  }
  r.status = out->status;
  r.out = out->out;
  EXPECT_TRUE(out->status.success()) << zarvo_core::process::to_string(out->status) << "\n" << out->err;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    auto lf = r.out.find('\n', pos);
    if (lf == std::string::npos) lf = r.out.size();
    const std::string line = r.out.substr(pos, lf - pos);
    pos = lf + 1;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (key == "note") {
      r.notes.push_back(line.substr(eq + 1));
    } else {
      r.fields[key] = line.substr(eq + 1);
    }
  }
  return r;
}

}  // namespace zarvo_media::testing
