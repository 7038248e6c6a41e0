// The program the apply tests install as Contents/MacOS/Zarvo of a fake
// bundle: it clicks the update badge of a fresh "Available" state and waits.
// A successful run ends the process with exit status 0 from the apply
// thread; a failed one ends it here with exit status 3.
//
//   Zarvo [--ca PEM] [--codesign PATH] [--ditto PATH] [--open PATH] [--delay SECONDS] [--max-bytes N]
//         [--remove-own-bundle]
//
// --remove-own-bundle: before the click, removes the bundle this program
// runs from, as a user who deletes the application while it runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "zarvo/update/apply.hpp"
#include "zarvo/update/bundle.hpp"

namespace {

bool remove_own_bundle() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto bundle = ec ? std::nullopt : zarvo::update::running_bundle(exe);
  if (!bundle || std::filesystem::remove_all(*bundle, ec) == 0 || ec) {
    std::fprintf(stderr, "cannot remove the running bundle\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zarvo::update;
  Settings settings;
  bool remove_bundle = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (opt == "--remove-own-bundle") {
      remove_bundle = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", argv[i]);
      return 2;
    }
    const char* value = argv[++i];
    if (opt == "--ca") {
      settings.ca_file = value;
    } else if (opt == "--codesign") {
      settings.tools.codesign = value;
    } else if (opt == "--ditto") {
      settings.tools.ditto = value;
    } else if (opt == "--open") {
      settings.tools.open = value;
    } else if (opt == "--delay") {
      settings.removal_delay = std::chrono::seconds{std::atoi(value)};
    } else if (opt == "--max-bytes") {
      settings.max_archive_bytes = std::strtoull(value, nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  if (remove_bundle && !remove_own_bundle()) return 2;
  auto state = std::make_shared<UpdateState>();
  state->with([](UpdateFields& f) {
    f.status = UpdateStatus::Available;
    f.version = "0.2.0";
  });
  on_update_click(state, settings);
  for (int i = 0; i < 6000; ++i) {
    if (state->status() == UpdateStatus::Failed) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 4;
}
