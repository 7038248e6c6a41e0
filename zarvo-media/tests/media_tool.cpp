// A small program for the tests: runs one media-layer operation in a fresh
// process (the ffmpeg location is fixed once per process) and prints what it
// found, one "key=value" per line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zarvo_media/encode/command.hpp"
#include "zarvo_media/encode/ffmpeg.hpp"
#include "zarvo_media/platform/macos.hpp"
#include "zarvo_media/probe.hpp"

namespace {

using namespace zarvo_media;
namespace process = zarvo_core::process;

void print_probe(const probe::MediaProbe& p) {
  auto opt = [](std::optional<probe::EncoderBackend> e) {
    return e ? std::string{probe::debug_string(*e)} : std::string{"none"};
  };
  fmt::print("ffmpeg_found={}\n", p.ffmpeg_found);
  fmt::print("codec={}\n", probe::debug_string(p.codec));
  fmt::print("available={}\n", probe::debug_string(p.available));
  fmt::print("capture={}\n", probe::debug_string(p.capture));
  fmt::print("gpu={}\n", probe::debug_string(p.gpu));
  fmt::print("h264={}\n", probe::debug_string(p.h264_encoder));
  fmt::print("hevc={}\n", opt(p.hevc_encoder));
  fmt::print("av1={}\n", opt(p.av1_encoder));
  fmt::print("vaapi={}\n", p.vaapi_node.value_or("none"));
  for (const auto& n : p.notes) fmt::print("note={}\n", n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view what = argv[1];
  if (what == "path") {
    fmt::print("path={}\navailable={}\n", encode::ffmpeg_path(), encode::ffmpeg_available());
  } else if (what == "available-after-path-change") {
    // Fix the location first, then let an ffmpeg appear on the search path.
    fmt::print("path={}\navailable={}\n", encode::ffmpeg_path(), encode::ffmpeg_available());
    if (argc < 3) return 2;
    ::setenv("PATH", argv[2], 1);
    fmt::print("path={}\navailable={}\n", encode::ffmpeg_path(), encode::ffmpeg_available());
  } else if (what == "list" && argc >= 3) {
    fmt::print("{}", encode::ffmpeg_list(argv[2]));
  } else if (what == "avdevices") {
    fmt::print("{}", platform::macos::list_avfoundation_devices());
  } else if (what == "avinput") {
    process::Command cmd;
    encode::push_input(cmd, probe::CaptureBackend::AvFoundation, encode::EncodeSettings{.fps = 30}, std::nullopt);
    for (const auto& a : cmd.args) fmt::print("{}\n", a);
  } else if (what == "probe") {
    print_probe(probe::probe());
  } else {
    return 2;
  }
  return 0;
}
