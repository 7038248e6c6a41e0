#pragma once
// The command line of the video encoder's ffmpeg child.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarvo_media/probe.hpp"
#include "zarvo_core/process.hpp"

namespace zarvo_media::encode {

// One video encode.
struct EncodeSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  std::uint32_t gop = 0;
  probe::VideoCodec codec = probe::VideoCodec::H264;
  bool test_source = false;
};

// The raw NV12 frames on the child's standard input.
void push_raw_nv12(zarvo_core::process::Command& cmd, const EncodeSettings& s);

// The input of a capture source. `pipewire_node` picks a PipeWire node
// ("default" without one).
void push_input(zarvo_core::process::Command& cmd, probe::CaptureBackend capture, const EncodeSettings& s,
                std::optional<std::uint32_t> pipewire_node);

// The encoder arguments of a family for a codec.
void push_encoder(zarvo_core::process::Command& cmd, const probe::MediaProbe& media, probe::EncoderBackend encoder,
                  probe::VideoCodec codec, const EncodeSettings& s);

// The output format ffmpeg writes for a codec: "h264", "hevc", "ivf".
std::string_view muxer_for(probe::VideoCodec codec);

// The AVFoundation screen to capture, from a device listing: the index of
// the first video device whose line mentions "screen", else the first video
// device, else "0".
std::string avfoundation_screen_index(std::string_view listing);

// The whole video child: the located ffmpeg with the head, the input (the
// NV12 pipe when `nv12_pipe`, else the capture source), the encoder and the
// tail writing the codec's stream to standard output. Standard streams are
// left for the caller to set.
zarvo_core::process::Command video_command(const probe::MediaProbe& media, const EncodeSettings& s,
                               probe::CaptureBackend capture, bool nv12_pipe, probe::EncoderBackend encoder,
                               probe::VideoCodec codec);

}  // namespace zarvo_media::encode
