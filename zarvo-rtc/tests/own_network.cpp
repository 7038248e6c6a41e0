/*
 * Gives end-to-end tests a network they can change alone: main tries to move the process into a
 * new network namespace and bring loopback up before any test runs, and records in
 * g_no_own_network why that failed, for tests to report and skip on. The other helpers spawn child
 * processes: a tool run to completion, an ffmpeg noise window, and a fixed probe for X11 capture
 * with x264.
 */
#include "own_network.hpp"

#include <sched.h>

#include <gtest/gtest.h>

namespace zarvo_rtc::engine::testing {
namespace {

namespace process = zarvo_core::process;

// Stays empty when both steps in main succeed; otherwise it holds the first failure's reason.
std::string g_no_own_network;

}  // namespace

const std::string& no_own_network() { return g_no_own_network; }

bool run_tool(const std::string& program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.in = process::Stdio::null();
  auto child = process::Child::spawn(std::move(cmd));
  // A tool that cannot be started counts as failed, the same as one that exits unsuccessfully or
  // whose wait fails.
  if (!child) return false;
  const auto status = child->wait();
  return status && status->success();
}

process::Child show_noise(int width, int height) {
  process::Command cmd;
  cmd.program = "ffmpeg";
  cmd.args = {"-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
              "color=c=gray:size=" + std::to_string(width) + "x" + std::to_string(height) +
                  ":rate=30,noise=alls=100:allf=t",
              "-pix_fmt", "yuv420p", "-f", "sdl2", "-window_x", "0", "-window_y", "0", "-window_borderless", "1",
              "noise"};
  cmd.in = process::Stdio::null();
  return process::Child::spawn(std::move(cmd)).value();
}

zarvo_media::probe::MediaProbe screen_probe() {
  zarvo_media::probe::MediaProbe p;
  p.ffmpeg_found = true;
  p.capture = zarvo_media::probe::CaptureBackend::X11;
  p.h264_encoder = zarvo_media::probe::EncoderBackend::X264;
  return p;
}

}  // namespace zarvo_rtc::engine::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using zarvo_rtc::engine::testing::g_no_own_network;
  // Done in main before RUN_ALL_TESTS, so every thread the tests start later inherits the new
  // namespace.
  if (::unshare(CLONE_NEWNET) != 0) {
    g_no_own_network = "needs a network namespace of its own (unshare -n, as root)";
  } else if (!zarvo_rtc::engine::testing::run_tool("ip", {"link", "set", "lo", "up"})) {
    g_no_own_network = "could not bring loopback up in the test's network namespace";
  }
  return RUN_ALL_TESTS();
}
