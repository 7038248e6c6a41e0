#pragma once
// The video encoder's side of ffmpeg: where ffmpeg is, its listings, the
// command line of the video child, and cutting its output into units.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_media/nal.hpp"
#include "zarvo_media/probe.hpp"
#include "zarvo_core/process.hpp"

namespace zarvo_media::encode {

// --- ffmpeg location and listings ------------------------------------------

// The ffmpeg to run, located on first use and kept for the life of the
// process: $ZARVO_FFMPEG when it names a regular file; else ffmpeg beside the
// executable or in its bundle (resolved); else the first executable "ffmpeg"
// on PATH; else the bare name "ffmpeg". Thread-safe.
const std::string& ffmpeg_path();

// Whether the located ffmpeg can be run (a bare name is looked up on the
// current PATH again).
bool ffmpeg_available();

// ffmpeg's standard output for "-<word>" ("encoders", "devices"), as UTF-8
// with invalid sequences replaced; empty when ffmpeg cannot be started.
std::string ffmpeg_list(std::string_view word);

// --- video command line -----------------------------------------------------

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

// --- framing of ffmpeg's output ----------------------------------------------

// Takes the completed head of an Annex-B accumulation buffer: everything
// before its last start code that has a byte after it, when that start code
// is not at position 0. The buffer keeps the tail from that start code on.
// None (buffer unchanged) when there is no such start code.
std::optional<std::vector<std::uint8_t>> take_complete_annex_b(std::vector<std::uint8_t>& buf);

// Takes every complete IVF frame from the front of `buf`, skipping the
// 32-byte file header first when `header_skipped` is false (and setting it).
// Each frame carries its payload and whether it starts a decodable picture.
std::vector<nal::AccessUnit> take_ivf_frames(std::vector<std::uint8_t>& buf, bool& header_skipped);

// Whether the OBUs of one AV1 temporal unit begin a decodable picture: a
// sequence header, a key or switch frame header, or no frame header at all.
bool av1_keyframe(std::span<const std::uint8_t> obus);

// The reader's state for one Annex-B stream: feed what ffmpeg wrote, in
// pieces of any size, and get the access units completed so far, exactly as
// these steps after every read would give them: take_complete_annex_b, its
// head (if any) appended to the pending bytes, assemble_with_leftover on the
// pending bytes with the rest of the accumulation buffer as look-ahead, and
// its leftover kept as the new pending bytes. A picture thus leaves the
// reader as soon as the first bytes of the NAL unit after it are read, when
// they show that it is not a further slice. Access units with no data are
// not returned.
class AnnexBReader {
 public:
  explicit AnnexBReader(probe::VideoCodec codec);
  ~AnnexBReader();
  AnnexBReader(AnnexBReader&&) noexcept;
  AnnexBReader& operator=(AnnexBReader&&) noexcept;

  std::vector<nal::AccessUnit> feed(std::span<const std::uint8_t> bytes);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The reader's state for one IVF stream.
class IvfReader {
 public:
  std::vector<nal::AccessUnit> feed(std::span<const std::uint8_t> bytes);

 private:
  std::vector<std::uint8_t> acc_;
  bool header_skipped_ = false;
};

}  // namespace zarvo_media::encode
