#pragma once
// What the media layer offers for video: codecs, encoder families, capture
// sources and the probe that finds them.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/format.hpp"

namespace zarvo_media::probe {

// A video codec, in order of the enumeration: H264, Hevc, Av1.
class VideoCodec {
 public:
  enum Value : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

  constexpr VideoCodec(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  // "h264"/"avc", "hevc"/"h265", "av1", after trimming white space and
  // lower-casing ASCII; anything else gives none.
  static std::optional<VideoCodec> from_name(std::string_view name);

  static constexpr Value all[] = {H264, Hevc, Av1};

 private:
  Value v_;
};

// An encoder family, in order of the enumeration. The first five are hardware
// encoders.
class EncoderBackend {
 public:
  enum Value : std::uint8_t { Nvenc = 0, Vaapi = 1, Amf = 2, VideoToolbox = 3, Qsv = 4, X264 = 5, OpenH264 = 6 };

  constexpr EncoderBackend(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  constexpr bool is_hardware() const { return v_ < 5; }

  static constexpr Value all[] = {Nvenc, Vaapi, Amf, VideoToolbox, Qsv, X264, OpenH264};

 private:
  Value v_;
};

// A screen-capture source, in order of the enumeration.
class CaptureBackend {
 public:
  enum Value : std::uint8_t { PipeWire = 0, X11 = 1, AvFoundation = 2, Dda = 3, Gdi = 4, TestSrc = 5 };

  constexpr CaptureBackend(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  // The source a ZARVO_CAPTURE word selects, compared after ASCII
  // lower-casing and without trimming: "pipewire"/"portal", "x11",
  // "dda"/"ddagrab", "gdi"/"gdigrab", "test"/"testsrc". AvFoundation has no
  // word.
  static std::optional<CaptureBackend> from_word(std::string_view word);

  static constexpr Value all[] = {PipeWire, X11, AvFoundation, Dda, Gdi, TestSrc};

 private:
  Value v_;
};

// The GPU vendor, in order of the enumeration.
class GpuVendor {
 public:
  enum Value : std::uint8_t { Nvidia = 0, Amd = 1, Intel = 2, Apple = 3, Unknown = 4 };

  constexpr GpuVendor(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  static constexpr Value all[] = {Nvidia, Amd, Intel, Apple, Unknown};

 private:
  Value v_;
};

// "H.264", "HEVC", "AV1".
std::string_view to_string(VideoCodec c);
// "H264", "Hevc", "Av1".
std::string_view debug_string(VideoCodec c);
// "[Hevc, H264]".
std::string debug_string(const std::vector<VideoCodec>& codecs);

// "NVENC", "VA-API", "AMF", "VideoToolbox", "QSV", "x264", "OpenH264".
std::string_view to_string(EncoderBackend e);
// "Nvenc", "Vaapi", ... (the enumerator names).
std::string_view debug_string(EncoderBackend e);
// "PipeWire", "X11", "AVFoundation", "DDA", "GDI", "testsrc".
std::string_view to_string(CaptureBackend c);
std::string_view debug_string(CaptureBackend c);
// "NVIDIA", "AMD", "Intel", "Apple", "unknown".
std::string_view to_string(GpuVendor g);
std::string_view debug_string(GpuVendor g);

// The ffmpeg encoder of a family for a codec: "h264_nvenc", "hevc_vaapi",
// "libx264", ...; none where the family has no encoder for the codec
// (VideoToolbox for AV1, the two software families for HEVC and AV1).
std::optional<std::string_view> ffmpeg_encoder_name(EncoderBackend e, VideoCodec c);

// What the machine offers for video. A plain value, copied freely.
struct MediaProbe {
  bool ffmpeg_found = false;
  VideoCodec codec = VideoCodec::H264;
  // Most preferred first; never empty, always ends with H264.
  std::vector<VideoCodec> available{VideoCodec::H264};
  CaptureBackend capture = CaptureBackend::TestSrc;
  GpuVendor gpu = GpuVendor::Apple;
  EncoderBackend h264_encoder = EncoderBackend::X264;
  std::optional<EncoderBackend> hevc_encoder;
  std::optional<EncoderBackend> av1_encoder;
  // A VA-API render node, given to ffmpeg as "-vaapi_device".
  std::optional<std::string> vaapi_node;
  // How each choice was made, in the order the probe wrote them.
  std::vector<std::string> notes;

  // The encoder family for a codec (the H.264 one is always present).
  std::optional<EncoderBackend> encoder_for(VideoCodec c) const;

  // What a video encode asked for `requested` uses: that codec with its
  // encoder family, or H264 with `h264_encoder` when this machine has no
  // encoder for it. The one place that fall-back is decided.
  struct Encoding {
    VideoCodec codec;
    EncoderBackend encoder;
    friend bool operator==(const Encoding&, const Encoding&) = default;
  };
  Encoding encoding_for(VideoCodec requested) const;

  friend bool operator==(const MediaProbe&, const MediaProbe&) = default;
};

// Finds ffmpeg, reads its encoder and device listings, the environment and
// the file system, and decides. Never fails; blocks while ffmpeg runs.
MediaProbe probe();

// The hardware encoder family for a codec, from the encoder listing:
// VA-API when its encoder is listed and a render node exists, else (not for
// AV1) VideoToolbox when listed. Appends at most one note.
std::optional<EncoderBackend> pick_hw_encoder(VideoCodec codec, std::string_view encoders, bool has_vaapi_node,
                                              std::vector<std::string>& notes);

// HEVC when it has an encoder, then AV1 when it has one, then H264 always.
std::vector<VideoCodec> preferred_codecs(std::optional<EncoderBackend> hevc, std::optional<EncoderBackend> av1);

// Whether an encoder counts as listed: some line of the listing (split at
// line feeds, a trailing carriage return removed) contains its name.
bool encoder_listed(std::string_view encoders, std::string_view name);

}  // namespace zarvo_media::probe

