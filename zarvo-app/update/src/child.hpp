#pragma once
// The one child-process class, under the name the updater uses.
#include "zarvo_core/process.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace zarvo::update {
namespace process = zarvo_core::process;

// A platform tool with its arguments; standard input is /dev/null, the
// other streams are ours.
inline process::Command tool_command(const std::filesystem::path& program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = program.string();
  cmd.args = std::move(args);
  cmd.in = process::Stdio::null();
  return cmd;
}

}  // namespace zarvo::update
