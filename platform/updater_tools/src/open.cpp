// open: starts an application bundle's program and returns at once.
//
//   open BUNDLE
//
// Runs BUNDLE/Contents/MacOS/NAME (NAME: the bundle's name without ".app")
// with no arguments, its standard streams on /dev/null, and lets it run on
// by itself. Exit status 0 once it started, 1 when it cannot be started,
// 2 for a usage error.
#include <cstdio>
#include <filesystem>

#include "zarvo_core/process.hpp"

namespace process = zarvo_core::process;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: open BUNDLE\n", stderr);
    return 2;
  }
  const std::filesystem::path bundle = argv[1];
  std::error_code ec;
  if (!std::filesystem::is_directory(bundle, ec)) {
    std::fprintf(stderr, "The file %s does not exist.\n", bundle.c_str());
    return 1;
  }
  process::Command cmd;
  cmd.program = (bundle / "Contents/MacOS" / bundle.stem()).string();
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::null();
  cmd.err = process::Stdio::null();
  auto child = process::Child::spawn(std::move(cmd));
  if (!child) {
    std::fprintf(stderr, "open: %s\n", process::to_string(child.error()).c_str());
    return 1;
  }
  child->detach();
  return 0;
}
