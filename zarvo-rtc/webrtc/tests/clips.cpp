/*
 * Makes test media at run time. Video is ffmpeg's testsrc2 pattern encoded by a child ffmpeg into
 * a fresh temporary directory; the file is read back and the directory removed. H.264 and HEVC
 * streams are cut into access units at their delimiters, AV1 is taken frame by frame out of its
 * IVF container, and Opus packets come from a GStreamer pipeline ending in an appsink.
 */
#include "clips.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <stdlib.h>

#include "zarvo_core/process.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace zarvo_rtc::webrtc::testing {
namespace {

std::vector<std::uint8_t> encode(const std::vector<std::string>& codec_args, const std::string& format, int frames) {
  // Each call gets its own mkdtemp directory, so concurrent encodes do not share a file. The
  // output has no extension, so -f names the container. With -g 30 at 30 fps there is one key
  // frame a second.
  char dir_template[] = "/tmp/zarvo-clip-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  const std::string out = std::string(dir) + "/clip";
  zarvo_core::process::Command cmd;
  cmd.program = "ffmpeg";
  cmd.args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
              "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-g", "30"};
  cmd.args.insert(cmd.args.end(), codec_args.begin(), codec_args.end());
  cmd.args.insert(cmd.args.end(), {"-f", format, out});
  cmd.in = zarvo_core::process::Stdio::null();
  auto child = zarvo_core::process::Child::spawn(std::move(cmd));
  if (!child) throw std::runtime_error(zarvo_core::process::to_string(child.error()));
  const auto status = child->wait();
  if (!status || !status->success()) throw std::runtime_error("ffmpeg failed to encode a " + format + " clip");
  std::ifstream in(out, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove_all(dir);
  return bytes;
}

// Cuts an Annex-B stream before every access unit delimiter (its NAL header
// bytes given), keeping a zero byte in front of a three-byte start code.
std::vector<Frame> cut_at_delimiters(const std::vector<std::uint8_t>& s, std::vector<std::uint8_t> delimiter) {
  std::vector<std::size_t> starts;
  // Looks for 00 00 01 followed by the delimiter bytes; the bound keeps the whole pattern inside
  // s.
  for (std::size_t i = 0; i + 3 + delimiter.size() <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && std::equal(delimiter.begin(), delimiter.end(), s.begin() + static_cast<std::ptrdiff_t>(i) + 3)) {
      // Example: with 00 00 00 01 followed by the delimiter at index 0, the match is at i = 1 and
      // s[0] is 0, so the frame starts at 0 and keeps the four-byte start code whole.
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
    }
  }
  std::vector<Frame> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // Each frame runs up to the next start, and the last one to the end of the stream; bytes
    // before the first delimiter are dropped.
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]), s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace

std::vector<Frame> h264_access_units(int frames) {
  return cut_at_delimiters(
      encode({"-c:v", "libx264", "-profile:v", "baseline", "-bf", "0", "-x264-params", "aud=1"}, "h264", frames), {0x09});
}

std::vector<Frame> hevc_access_units(int frames) {
  return cut_at_delimiters(encode({"-c:v", "libx265", "-x265-params", "aud=1:log-level=error", "-bf", "0"}, "hevc", frames),
                           {0x46, 0x01});
}

std::vector<Frame> av1_frames(int frames) {
  const auto ivf = encode({"-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "300k", "-lag-in-frames", "0"}, "ivf", frames);
  std::vector<Frame> out;
  std::size_t at = 32;  // file header
  // After the 32-byte file header, every IVF frame has a 12-byte header whose first four bytes
  // give the payload size, little-endian: bytes 10 02 00 00 give 0x210 = 528.
  while (at + 12 <= ivf.size()) {
    const std::size_t size = ivf[at] | ivf[at + 1] << 8 | ivf[at + 2] << 16 | std::size_t{ivf[at + 3]} << 24;
    at += 12;
    // A truncated last frame ends the loop instead of being copied.
    if (at + size > ivf.size()) break;
    out.emplace_back(ivf.begin() + static_cast<std::ptrdiff_t>(at), ivf.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return out;
}

std::vector<Frame> opus_packets(int count) {
  gst_init(nullptr, nullptr);
  // 960 samples per buffer at 48 kHz is 20 ms, matching frame-size=20, so count input buffers
  // yield about count packets.
  const std::string description = "audiotestsrc num-buffers=" + std::to_string(count) +
                                  " samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc frame-size=20 "
                                  "! appsink name=out sync=false";
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<Frame> out;
  // gst_app_sink_pull_sample blocks until the next sample. It returns null at end of stream, which
  // num-buffers brings about, and that ends the loop.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    out.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

}  // namespace zarvo_rtc::webrtc::testing
