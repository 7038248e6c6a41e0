/*
 * Builds the ffmpeg command line for screen encoding. Global flags come first, then the input,
 * then the encoder options, then the output, which is a raw stream written to stdout. ffmpeg reads
 * options before an -i as settings for that input and options after it as settings for the output,
 * so the append order matters. The input is either raw NV12 on stdin or a capture device chosen by
 * backend. The encoder name and its rate-control flags depend on the backend and codec, and
 * muxer_for picks the output container.
 */
#include "zarvo_media/encode/command.hpp"

#include <fmt/format.h>

#include "env.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_media/encode/ffmpeg.hpp"
#include "zarvo_media/platform/macos.hpp"

namespace zarvo_media::encode {

namespace process = zarvo_core::process;
using probe::CaptureBackend;
using probe::EncoderBackend;
using probe::VideoCodec;

namespace {

// Appends in the order given, after everything already in the list.
void push(process::Command& cmd, std::initializer_list<std::string> args) {
  cmd.args.insert(cmd.args.end(), args);
}

}  // namespace

// Raw NV12 has no header, so size and rate must be given; for 1920x1080 at 60 fps this adds
// "-video_size 1920x1080 -framerate 60 -i pipe:0".
void push_raw_nv12(process::Command& cmd, const EncodeSettings& s) {
  push(cmd, {"-f", "rawvideo", "-pix_fmt", "nv12", "-video_size", fmt::format("{}x{}", s.width, s.height),
             "-framerate", fmt::format("{}", s.fps), "-i", "pipe:0"});
}

// Scans the device listing line by line and returns the first video device whose line mentions
// "screen" in any case. Failing that, it returns the first video device index parsed, and "0" when
// none parses. Lines before any section header count as video, and lines after an audio header are
// skipped until a video header. Example: "[0] FaceTime camera" then "[1] Capture screen 0" gives
// "1".
std::string avfoundation_screen_index(std::string_view listing) {
  std::optional<std::string> first;
  bool in_video = true;
  while (!listing.empty()) {
    const auto lf = listing.find('\n');
    const std::string_view line = listing.substr(0, lf);
    // A last line with no line feed takes the rest of the listing, which ends the loop.
    listing.remove_prefix(lf == std::string_view::npos ? listing.size() : lf + 1);
    const std::string lower = zarvo_core::text::ascii_lower(line);
    if (lower.find("audio devices") != std::string::npos) {
      in_video = false;
      continue;
    }
    if (lower.find("video devices") != std::string::npos) {
      in_video = true;
      continue;
    }
    if (!in_video) continue;
    auto index = platform::macos::parse_device_line(line);
    if (!index) continue;
    if (!first) first = *index;
    // "capture screen" contains "screen": one test covers both.
    if (lower.find("screen") != std::string::npos) return *index;
  }
  return first.value_or("0");
}

// Adds the capture input for the backend, at the requested frame rate and, where the backend takes
// it, the requested size.
void push_input(process::Command& cmd, CaptureBackend capture, const EncodeSettings& s,
                std::optional<std::uint32_t> pipewire_node) {
  const std::string fps = fmt::format("{}", s.fps);
  const std::string size = fmt::format("{}x{}", s.width, s.height);
  switch (capture) {
    case CaptureBackend::PipeWire:
      push(cmd, {"-f", "pipewire", "-framerate", fps, "-i",
                 pipewire_node ? fmt::format("{}", *pipewire_node) : std::string{"default"}});
      return;
    case CaptureBackend::X11:
      push(cmd, {"-f", "x11grab", "-framerate", fps, "-video_size", size, "-i",
                 detail::env_utf8("DISPLAY").value_or(":0")});
      return;
    case CaptureBackend::AvFoundation: {
      std::string screen;
      // ZARVO_AV_SCREEN, when set, skips listing the devices.
      if (auto env = detail::env_utf8("ZARVO_AV_SCREEN")) {
        screen = *env;
      } else {
        screen = avfoundation_screen_index(platform::macos::list_avfoundation_devices());
      }
      push(cmd, {"-f", "avfoundation", "-capture_cursor", "1", "-framerate", fps, "-i",
                 fmt::format("{}:none", screen)});
      return;
    }
    case CaptureBackend::Dda:
      push(cmd, {"-f", "lavfi", "-i",
                 fmt::format("ddagrab=framerate={}:draw_mouse=1,hwdownload,format=bgra,scale={}:{},format=nv12", s.fps,
                             s.width, s.height)});
      return;
    case CaptureBackend::Gdi:
      // No -video_size is given, so the whole desktop is captured; the output filter scales it and
      // converts it to yuv420p.
      push(cmd, {"-f", "gdigrab", "-framerate", fps, "-draw_mouse", "1", "-i", "desktop", "-vf",
                 fmt::format("scale={}:{},format=yuv420p", s.width, s.height)});
      return;
    case CaptureBackend::TestSrc:
      // -re: the synthetic source has no clock of its own and would run as
      // fast as the encoder does, many times the frame rate it stamps.
      push(cmd, {"-re", "-f", "lavfi", "-i", fmt::format("testsrc=size={}x{}:rate={},format=yuv420p", s.width, s.height, s.fps)});
      return;
  }
}

// Picks the ffmpeg encoder name, then appends that backend's bitrate, GOP and latency flags. Most
// backends disable B-frames with -bf 0. For a backend outside the second switch, only the name is
// chosen and no options are added.
void push_encoder(process::Command& cmd, const probe::MediaProbe& media, EncoderBackend encoder, VideoCodec codec,
                  const EncodeSettings& s) {
  std::string name;
  switch (encoder) {
    case EncoderBackend::VideoToolbox:
      name = codec == VideoCodec::Hevc ? "hevc_videotoolbox" : "h264_videotoolbox";
      break;
    case EncoderBackend::X264:
    case EncoderBackend::OpenH264:
      // These backends always use the H.264 encoder name, whatever codec was asked for.
      name = *probe::ffmpeg_encoder_name(encoder, VideoCodec::H264);
      break;
    default:
      name = *probe::ffmpeg_encoder_name(encoder, codec);
  }
  const std::string k = fmt::format("{}k", s.kbps);
  // The VBV buffer is twice the bitrate, so 4000 kbps gives "-bufsize 8000k".
  const std::string k2 = fmt::format("{}k", static_cast<std::uint32_t>(s.kbps * 2u));
  const std::string g = fmt::format("{}", s.gop);
  switch (encoder) {
    case EncoderBackend::VideoToolbox:
      push(cmd, {"-c:v", name, "-b:v", k, "-realtime", "1", "-g", g, "-pix_fmt", "nv12"});
      if (codec == VideoCodec::H264) push(cmd, {"-profile:v", "baseline", "-bf", "0"});
      if (codec == VideoCodec::Hevc) push(cmd, {"-profile:v", "main"});
      return;
    case EncoderBackend::X264:
    case EncoderBackend::OpenH264:
      push(cmd, {"-c:v", name, "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", g, "-r",
                 fmt::format("{}", s.fps), "-b:v", k, "-maxrate", k, "-bufsize", k2, "-pix_fmt", "yuv420p",
                 "-profile:v", "baseline"});
      return;
    case EncoderBackend::Nvenc:
      push(cmd, {"-c:v", name, "-preset", "p1", "-tune", "ull", "-rc", "cbr", "-b:v", k, "-maxrate", k, "-bf", "0",
                 "-g", g, "-pix_fmt", "nv12"});
      if (codec == VideoCodec::H264) push(cmd, {"-profile:v", "baseline"});
      if (codec == VideoCodec::Hevc) push(cmd, {"-sei", "0"});
      return;
    case EncoderBackend::Amf:
      push(cmd, {"-c:v", name, "-usage", "ultralowlatency", "-rc", "cbr", "-b:v", k, "-bf", "0", "-g", g,
                 "-pix_fmt", "nv12"});
      if (codec == VideoCodec::H264) push(cmd, {"-profile:v", "constrained_baseline"});
      push(cmd, {"-header_insertion_mode", "idr"});
      return;
    case EncoderBackend::Qsv:
      push(cmd, {"-c:v", name, "-preset", "veryfast", "-look_ahead", "0", "-bf", "0", "-g", g, "-b:v", k,
                 "-maxrate", k, "-pix_fmt", "nv12"});
      return;
    case EncoderBackend::Vaapi:
      // The device flag is added only when the probe found a VAAPI node.
      if (media.vaapi_node) push(cmd, {"-vaapi_device", *media.vaapi_node});
      // Frames are converted to NV12 and uploaded to GPU surfaces before the VAAPI encoder
      // receives them.
      push(cmd, {"-vf", "format=nv12,hwupload", "-c:v", name, "-bf", "0", "-g", g, "-b:v", k, "-maxrate", k});
      if (codec == VideoCodec::H264) push(cmd, {"-profile:v", "constrained_baseline", "-sei", "0"});
      if (codec == VideoCodec::Hevc) push(cmd, {"-profile:v", "main", "-sei", "0"});
      return;
  }
}

// H.264 and HEVC go out as raw Annex-B streams; AV1 goes out in IVF, which the output reader
// splits by its frame headers.
std::string_view muxer_for(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "h264";
    case VideoCodec::Hevc: return "hevc";
    case VideoCodec::Av1: return "ivf";
  }
  // Reached only for a value outside the enumerators.
  return "h264";
}

process::Command video_command(const probe::MediaProbe& media, const EncodeSettings& s, CaptureBackend capture,
                               bool nv12_pipe, EncoderBackend encoder, VideoCodec codec) {
  process::Command cmd;
  cmd.program = ffmpeg_path();
  // -nostdin stops ffmpeg from reading keyboard commands, which matters because stdin may carry
  // the NV12 pipe.
  push(cmd, {"-hide_banner", "-loglevel", "warning", "-nostdin"});
  if (nv12_pipe) {
    push_raw_nv12(cmd, s);
  } else {
    push_input(cmd, capture, s, std::nullopt);
  }
  push_encoder(cmd, media, encoder, codec, s);
  // The output goes to stdout, which the child pipe reads.
  push(cmd, {"-f", std::string{muxer_for(codec)}, "pipe:1"});
  return cmd;
}

}  // namespace zarvo_media::encode
