#pragma once
// For end-to-end programs that change the network (nftables rules on
// loopback): own_network.cpp holds their main, which moves the whole program
// into a network namespace of its own with loopback up, before any thread
// starts (a namespace is a thread's, and threads made later inherit their
// maker's). The rules then touch nothing else on the machine, and they end
// with the program. Where the namespace is refused (no privilege), tests say
// so and skip.
#include <string>
#include <vector>

#include "zarvo_media/probe.hpp"
#include "zarvo_core/process.hpp"

namespace zarvo_rtc::engine::testing {

// Why this program has no network of its own; empty when it has one.
const std::string& no_own_network();

// Runs a tool (`nft`, `ip`) to its end, with no input; whether it succeeded.
bool run_tool(const std::string& program, std::vector<std::string> args);

// Full-screen moving noise (`width` x `height`, 30 frames a second) on the X
// server of DISPLAY: what an encoder cannot compress, so that its output is
// the rate it is given. The caller ends the child.
zarvo_core::process::Child show_noise(int width, int height);

// A probe that captures the X11 screen and encodes H.264 with x264.
zarvo_media::probe::MediaProbe screen_probe();

}  // namespace zarvo_rtc::engine::testing
