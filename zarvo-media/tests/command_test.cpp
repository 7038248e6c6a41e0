// The exact argument lists of the video child.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "zarvo_media/encode/command.hpp"
#include "zarvo_media/encode/ffmpeg.hpp"

namespace {

using namespace zarvo_media;
namespace process = zarvo_core::process;
using encode::EncodeSettings;
using probe::CaptureBackend;
using probe::EncoderBackend;
using probe::VideoCodec;
using Args = std::vector<std::string>;

// Builds settings whose gop equals fps, so settings(1920, 1080, 30, 6000) yields "-g" "30". Tests
// that need another gop overwrite the field afterwards.
EncodeSettings settings(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t kbps) {
  return EncodeSettings{.width = w, .height = h, .fps = fps, .kbps = kbps, .gop = fps};
}

// Each command line is a fixed prefix, then the input, the encoder and the output. With nv12 true,
// raw frames arrive on pipe:0 instead of the capture backend's input. H.264 and HEVC are written
// raw as h264 or hevc, while AV1 goes out as ivf, always on pipe:1.
TEST(VideoCommand, WholeCommandLines) {
  struct Case {
    const char* name;
    bool nv12;
    CaptureBackend capture;
    EncoderBackend encoder;
    VideoCodec codec;
    EncodeSettings s;
    Args want;
  };
  // On VideoToolbox the H.264 row ends its encoder part with profile baseline and "-bf 0", while
  // the HEVC row gets profile main and no B-frame option.
  const Case cases[] = {
      {"in-process capture, H.264 on VideoToolbox",
       true,
       CaptureBackend::AvFoundation,
       EncoderBackend::VideoToolbox,
       VideoCodec::H264,
       settings(1920, 1080, 30, 6000),
       {"-hide_banner", "-loglevel", "warning", "-nostdin", "-f", "rawvideo", "-pix_fmt", "nv12", "-video_size",
        "1920x1080", "-framerate", "30", "-i", "pipe:0", "-c:v", "h264_videotoolbox", "-b:v", "6000k", "-realtime", "1",
        "-g", "30", "-pix_fmt", "nv12", "-profile:v", "baseline", "-bf", "0", "-f", "h264", "pipe:1"}},
      {"in-process capture, HEVC on VideoToolbox",
       true,
       CaptureBackend::AvFoundation,
       EncoderBackend::VideoToolbox,
       VideoCodec::Hevc,
       settings(1920, 1080, 30, 6000),
       {"-hide_banner", "-loglevel", "warning", "-nostdin", "-f", "rawvideo", "-pix_fmt", "nv12", "-video_size",
        "1920x1080", "-framerate", "30", "-i", "pipe:0", "-c:v", "hevc_videotoolbox", "-b:v", "6000k", "-realtime", "1",
        "-g", "30", "-pix_fmt", "nv12", "-profile:v", "main", "-f", "hevc", "pipe:1"}},
      {"test source, x264",
       false,
       CaptureBackend::TestSrc,
       EncoderBackend::X264,
       VideoCodec::H264,
       settings(1280, 720, 15, 2500),
       {"-hide_banner", "-loglevel", "warning", "-nostdin", "-re", "-f", "lavfi", "-i",
        "testsrc=size=1280x720:rate=15,format=yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-tune",
        "zerolatency", "-bf", "0", "-g", "15", "-r", "15", "-b:v", "2500k", "-maxrate", "2500k", "-bufsize", "5000k",
        "-pix_fmt", "yuv420p", "-profile:v", "baseline", "-f", "h264", "pipe:1"}},
      {"AV1 on NVENC writes IVF",
       false,
       CaptureBackend::PipeWire,
       EncoderBackend::Nvenc,
       VideoCodec::Av1,
       settings(1280, 720, 60, 8000),
       {"-hide_banner", "-loglevel", "warning", "-nostdin", "-f", "pipewire", "-framerate", "60", "-i", "default",
        "-c:v", "av1_nvenc", "-preset", "p1", "-tune", "ull", "-rc", "cbr", "-b:v", "8000k", "-maxrate", "8000k", "-bf",
        "0", "-g", "60", "-pix_fmt", "nv12", "-f", "ivf", "pipe:1"}},
  };
  // One default probe serves every row; none of the rows needs a VAAPI node.
  probe::MediaProbe media;
  for (const auto& c : cases) {
    auto cmd = encode::video_command(media, c.s, c.capture, c.nv12, c.encoder, c.codec);
    // The program is compared with ffmpeg_path() itself, so the test holds wherever ffmpeg was
    // found.
    EXPECT_EQ(cmd.program, encode::ffmpeg_path()) << c.name;
    EXPECT_EQ(cmd.args, c.want) << c.name;
  }
}

// push_input appends to whatever args the command already holds. DISPLAY is set first so the X11
// row reads it.
TEST(VideoCommand, InputsOfEachSource) {
  ::setenv("DISPLAY", ":5.0", 1);
  const EncodeSettings s = settings(1280, 720, 25, 3000);
  struct Case {
    CaptureBackend capture;
    // PipeWire's input name is the node number when one is given and "default" otherwise.
    // 4294967295, the largest 32-bit value, is printed in full.
    std::optional<std::uint32_t> node;
    Args want;
  };
  // Per backend: X11 adds -video_size and the display. DDA builds a lavfi chain that downloads,
  // scales to width:height and converts to nv12. GDI scales through -vf to yuv420p. The test
  // source gets -re so it runs at real-time pace.
  const Case cases[] = {
      {CaptureBackend::PipeWire, std::nullopt, {"-f", "pipewire", "-framerate", "25", "-i", "default"}},
      {CaptureBackend::PipeWire, 4294967295u, {"-f", "pipewire", "-framerate", "25", "-i", "4294967295"}},
      {CaptureBackend::X11,
       std::nullopt,
       {"-f", "x11grab", "-framerate", "25", "-video_size", "1280x720", "-i", ":5.0"}},
      {CaptureBackend::Dda,
       std::nullopt,
       {"-f", "lavfi", "-i", "ddagrab=framerate=25:draw_mouse=1,hwdownload,format=bgra,scale=1280:720,format=nv12"}},
      {CaptureBackend::Gdi,
       std::nullopt,
       {"-f", "gdigrab", "-framerate", "25", "-draw_mouse", "1", "-i", "desktop", "-vf", "scale=1280:720,format=yuv420p"}},
      {CaptureBackend::TestSrc, std::nullopt, {"-re", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25,format=yuv420p"}},
  };
  for (const auto& c : cases) {
    process::Command cmd;
    // A placeholder first argument shows that push_input appends and keeps what was already there.
    cmd.args = {"before"};
    encode::push_input(cmd, c.capture, s, c.node);
    Args want{"before"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    // The backend's to_string labels a failing row.
    EXPECT_EQ(cmd.args, want) << probe::to_string(c.capture);
  }

  ::unsetenv("DISPLAY");
  // With DISPLAY now unset, the X11 input falls back to ":0".
  process::Command x11;
  encode::push_input(x11, CaptureBackend::X11, s, std::nullopt);
  EXPECT_EQ(x11.args, (Args{"-f", "x11grab", "-framerate", "25", "-video_size", "1280x720", "-i", ":0"}));

  process::Command nv12;
  // Raw NV12 input takes the size as given, odd 767 included, and the bitrate plays no part.
  encode::push_raw_nv12(nv12, settings(1366, 767, 60, 1));
  EXPECT_EQ(nv12.args, (Args{"-f", "rawvideo", "-pix_fmt", "nv12", "-video_size", "1366x767", "-framerate", "60", "-i",
                             "pipe:0"}));
}

TEST(VideoCommand, EncoderArgumentsOfEachFamily) {
  EncodeSettings s = settings(1280, 720, 30, 4000);
  // gop 60 against fps 30 separates "-g", which follows gop, from "-r", which follows fps.
  s.gop = 60;
  struct Case {
    EncoderBackend encoder;
    VideoCodec codec;
    bool node;
    Args want;
  };
  // The rows show each family's rules. VideoToolbox emits h264_videotoolbox even when AV1 is asked
  // for. NVENC HEVC gets "-sei 0" where H.264 gets a baseline profile. AMF adds
  // constrained_baseline only for H.264. OpenH264 sets bufsize to twice the rate, 4000k to 8000k.
  // VAAPI uploads through -vf, adds -vaapi_device only when the probe found a render node, and
  // sets no profile for AV1.
  const Case cases[] = {
      {EncoderBackend::VideoToolbox, VideoCodec::Av1, false,
       {"-c:v", "h264_videotoolbox", "-b:v", "4000k", "-realtime", "1", "-g", "60", "-pix_fmt", "nv12"}},
      {EncoderBackend::OpenH264, VideoCodec::H264, false,
       {"-c:v", "libopenh264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", "60", "-r", "30",
        "-b:v", "4000k", "-maxrate", "4000k", "-bufsize", "8000k", "-pix_fmt", "yuv420p", "-profile:v", "baseline"}},
      {EncoderBackend::Nvenc, VideoCodec::H264, false,
       {"-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ull", "-rc", "cbr", "-b:v", "4000k", "-maxrate", "4000k",
        "-bf", "0", "-g", "60", "-pix_fmt", "nv12", "-profile:v", "baseline"}},
      {EncoderBackend::Nvenc, VideoCodec::Hevc, false,
       {"-c:v", "hevc_nvenc", "-preset", "p1", "-tune", "ull", "-rc", "cbr", "-b:v", "4000k", "-maxrate", "4000k",
        "-bf", "0", "-g", "60", "-pix_fmt", "nv12", "-sei", "0"}},
      {EncoderBackend::Amf, VideoCodec::H264, false,
       {"-c:v", "h264_amf", "-usage", "ultralowlatency", "-rc", "cbr", "-b:v", "4000k", "-bf", "0", "-g", "60",
        "-pix_fmt", "nv12", "-profile:v", "constrained_baseline", "-header_insertion_mode", "idr"}},
      {EncoderBackend::Amf, VideoCodec::Av1, false,
       {"-c:v", "av1_amf", "-usage", "ultralowlatency", "-rc", "cbr", "-b:v", "4000k", "-bf", "0", "-g", "60",
        "-pix_fmt", "nv12", "-header_insertion_mode", "idr"}},
      {EncoderBackend::Qsv, VideoCodec::Hevc, false,
       {"-c:v", "hevc_qsv", "-preset", "veryfast", "-look_ahead", "0", "-bf", "0", "-g", "60", "-b:v", "4000k",
        "-maxrate", "4000k", "-pix_fmt", "nv12"}},
      {EncoderBackend::Vaapi, VideoCodec::H264, false,
       {"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-bf", "0", "-g", "60", "-b:v", "4000k", "-maxrate",
        "4000k", "-profile:v", "constrained_baseline", "-sei", "0"}},
      {EncoderBackend::Vaapi, VideoCodec::Hevc, true,
       {"-vaapi_device", "/dev/dri/renderD129", "-vf", "format=nv12,hwupload", "-c:v", "hevc_vaapi", "-bf", "0", "-g",
        "60", "-b:v", "4000k", "-maxrate", "4000k", "-profile:v", "main", "-sei", "0"}},
      {EncoderBackend::Vaapi, VideoCodec::Av1, true,
       {"-vaapi_device", "/dev/dri/renderD129", "-vf", "format=nv12,hwupload", "-c:v", "av1_vaapi", "-bf", "0", "-g",
        "60", "-b:v", "4000k", "-maxrate", "4000k"}},
  };
  for (const auto& c : cases) {
    probe::MediaProbe media;
    // Only rows flagged `node` give the probe a render node, and that node decides whether
    // -vaapi_device is emitted.
    if (c.node) media.vaapi_node = "/dev/dri/renderD129";
    process::Command cmd;
    encode::push_encoder(cmd, media, c.encoder, c.codec, s);
    EXPECT_EQ(cmd.args, c.want) << probe::to_string(c.encoder) << " " << probe::to_string(c.codec);
  }

  // The doubled buffer size wraps like the 32-bit value it is computed on.
  process::Command big;
  // 3000000000 doubled is 6000000000, which exceeds 2^32. 6000000000 - 4294967296 = 1705032704,
  // the value expected below.
  encode::push_encoder(big, probe::MediaProbe{}, EncoderBackend::X264, VideoCodec::H264,
                       settings(640, 480, 30, 3000000000u));
  // Index 16 follows x264's order: -c:v, -preset, -tune, -bf, -g, -r, -b:v and -maxrate, each with
  // its value, fill the sixteen arguments before it.
  EXPECT_EQ(big.args[16], "-bufsize");
  EXPECT_EQ(big.args[17], "1705032704k");
}

// avfoundation_screen_index reads only video sections, and lines before any header count as video.
// The first device whose name contains "screen" in any case gives the index; otherwise the first
// video device does, and otherwise "0". An audio header pauses the search and a later video header
// resumes it.
TEST(VideoCommand, AvFoundationScreenIndex) {
  const std::string tag = "[AVFoundation indev @ 0x7fb]";
  struct Case {
    const char* name;
    std::string listing;
    const char* want;
  };
  const Case cases[] = {
      {"screen line decides",
       tag + " AVFoundation video devices:\n" + tag + " [0] FaceTime HD Camera\n" + tag + " [1] Capture screen 0\n" +
           tag + " [2] Capture screen 1\n",
       "1"},
      {"first video device without a screen",
       tag + " AVFoundation video devices:\n" + tag + " [3] Camera A\n" + tag + " [4] Camera B\n", "3"},
      {"audio section is skipped",
       tag + " AVFoundation video devices:\n" + tag + " [0] Camera\n" + tag + " AVFoundation audio devices:\n" + tag +
           " [5] Screen recorder audio\n",
       "0"},
      {"a later video section counts again",
       tag + " AVFoundation audio devices:\n" + tag + " [1] Screen audio\n" + tag + " AVFoundation video devices:\n" +
           tag + " [6] SCREEN\n",
       "6"},
      {"lines before any section header are video lines", tag + " [8] Camera\n" + tag + " [9] Screen\n", "9"},
      {"nothing", "Unknown input format: 'avfoundation'\n", "0"},
      {"empty", "", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode::avfoundation_screen_index(c.listing), c.want) << c.name;
}

}  // namespace

#include "zarvo_media/platform/macos.hpp"

namespace {

// parse_device_line returns the last bracket group holding only digits, with surrounding spaces
// trimmed. "[1] Camera [2]" gives "2", "[2] Camera [x]" skips the non-digit group and gives "2",
// and an empty group gives "". A sign, a nested bracket, or an unclosed or reversed pair gives
// nullopt.
TEST(DeviceLine, LastAllDigitGroup) {
  using zarvo_media::platform::macos::parse_device_line;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"[AVFoundation indev @ 0x7f8] [3] Capture screen 0", "3"},
      {"[AVFoundation indev @ 0x7f8] AVFoundation video devices:", std::nullopt},
      {"[ 12 ] Camera", "12"},
      {"[1] Camera [2]", "2"},
      {"[2] Camera [x]", "2"},
      {"[] empty group", ""},
      {"[3 unclosed", std::nullopt},
      {"no brackets", std::nullopt},
      {"]3[ reversed", std::nullopt},
      {"[[4]] nested", std::nullopt},
      {"[-1] negative", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parse_device_line(line), want) << line;
}

}  // namespace
