/*
 * Works out what this machine can record with: whether ffmpeg is present, which encoder serves
 * each codec, which codec and capture backend to use, and notes explaining each choice. probe
 * builds this on each call from ffmpeg's encoder and device listings, the first render node under
 * /dev/dri and several environment variables. The helpers map the enums to display names, debug
 * names and ffmpeg encoder names. The resulting MediaProbe answers encoding_for, which falls back
 * to H.264 when the requested codec has no encoder.
 */
#include "zarvo_media/probe.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "env.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_media/encode/ffmpeg.hpp"

namespace zarvo_media::probe {
namespace {

// The debug text of an optional text: None, or Some("...") quoted as debug
// texts quote.
std::string debug_optional(const std::optional<std::string>& v) {
  // An unset value prints as None; a set one is wrapped in Some( ) around append_quoted's
  // rendering.
  if (!v) return "None";
  std::string out = "Some(";
  zarvo_core::text::append_quoted(out, *v);
  out += ")";
  return out;
}

}  // namespace

std::optional<VideoCodec> VideoCodec::from_name(std::string_view name) {
  // Trims and lower-cases first, so " AVC " gives H264; unknown names give none.
  const std::string lower = zarvo_core::text::ascii_lower(zarvo_core::text::trim_ascii_space(name));
  if (lower == "h264" || lower == "avc") return VideoCodec::H264;
  if (lower == "hevc" || lower == "h265") return VideoCodec::Hevc;
  if (lower == "av1") return VideoCodec::Av1;
  return std::nullopt;
}

std::string_view to_string(VideoCodec c) {
  switch (c) {
    case VideoCodec::H264: return "H.264";
    case VideoCodec::Hevc: return "HEVC";
    case VideoCodec::Av1: return "AV1";
  }
  return "?";
}

std::string_view debug_string(VideoCodec c) {
  switch (c) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::Hevc: return "Hevc";
    case VideoCodec::Av1: return "Av1";
  }
  return "?";
}

std::string debug_string(const std::vector<VideoCodec>& codecs) {
  std::string out = "[";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_string(codecs[i]);
  }
  out += "]";
  return out;
}

// Only lower-cases, without trimming, so " x11" gives none; AvFoundation has no word here.
std::optional<CaptureBackend> CaptureBackend::from_word(std::string_view word) {
  const std::string w = zarvo_core::text::ascii_lower(word);
  if (w == "pipewire" || w == "portal") return CaptureBackend::PipeWire;
  if (w == "x11") return CaptureBackend::X11;
  if (w == "dda" || w == "ddagrab") return CaptureBackend::Dda;
  if (w == "gdi" || w == "gdigrab") return CaptureBackend::Gdi;
  if (w == "test" || w == "testsrc") return CaptureBackend::TestSrc;
  return std::nullopt;
}

std::string_view to_string(EncoderBackend e) {
  switch (e) {
    case EncoderBackend::Nvenc: return "NVENC";
    case EncoderBackend::Vaapi: return "VA-API";
    case EncoderBackend::Amf: return "AMF";
    case EncoderBackend::VideoToolbox: return "VideoToolbox";
    case EncoderBackend::Qsv: return "QSV";
    case EncoderBackend::X264: return "x264";
    case EncoderBackend::OpenH264: return "OpenH264";
  }
  return "?";
}

std::string_view debug_string(EncoderBackend e) {
  switch (e) {
    case EncoderBackend::Nvenc: return "Nvenc";
    case EncoderBackend::Vaapi: return "Vaapi";
    case EncoderBackend::Amf: return "Amf";
    case EncoderBackend::VideoToolbox: return "VideoToolbox";
    case EncoderBackend::Qsv: return "Qsv";
    case EncoderBackend::X264: return "X264";
    case EncoderBackend::OpenH264: return "OpenH264";
  }
  return "?";
}

std::string_view to_string(CaptureBackend c) {
  switch (c) {
    case CaptureBackend::PipeWire: return "PipeWire";
    case CaptureBackend::X11: return "X11";
    case CaptureBackend::AvFoundation: return "AVFoundation";
    case CaptureBackend::Dda: return "DDA";
    case CaptureBackend::Gdi: return "GDI";
    case CaptureBackend::TestSrc: return "testsrc";
  }
  return "?";
}

std::string_view debug_string(CaptureBackend c) {
  switch (c) {
    case CaptureBackend::PipeWire: return "PipeWire";
    case CaptureBackend::X11: return "X11";
    case CaptureBackend::AvFoundation: return "AvFoundation";
    case CaptureBackend::Dda: return "Dda";
    case CaptureBackend::Gdi: return "Gdi";
    case CaptureBackend::TestSrc: return "TestSrc";
  }
  return "?";
}

std::string_view to_string(GpuVendor g) {
  switch (g) {
    case GpuVendor::Nvidia: return "NVIDIA";
    case GpuVendor::Amd: return "AMD";
    case GpuVendor::Intel: return "Intel";
    case GpuVendor::Apple: return "Apple";
    case GpuVendor::Unknown: return "unknown";
  }
  return "?";
}

std::string_view debug_string(GpuVendor g) {
  switch (g) {
    case GpuVendor::Nvidia: return "Nvidia";
    case GpuVendor::Amd: return "Amd";
    case GpuVendor::Intel: return "Intel";
    case GpuVendor::Apple: return "Apple";
    case GpuVendor::Unknown: return "Unknown";
  }
  return "?";
}

// Indexes a table by the enums' underlying values, so the rows must follow EncoderBackend from
// Nvenc to OpenH264 and the columns must follow H264, Hevc, Av1. A null cell, such as VideoToolbox
// with AV1, gives none.
std::optional<std::string_view> ffmpeg_encoder_name(EncoderBackend e, VideoCodec c) {
  // Rows in family order, columns H.264 / HEVC / AV1.
  static constexpr const char* names[7][3] = {
      {"h264_nvenc", "hevc_nvenc", "av1_nvenc"},
      {"h264_vaapi", "hevc_vaapi", "av1_vaapi"},
      {"h264_amf", "hevc_amf", "av1_amf"},
      {"h264_videotoolbox", "hevc_videotoolbox", nullptr},
      {"h264_qsv", "hevc_qsv", "av1_qsv"},
      {"libx264", nullptr, nullptr},
      {"libopenh264", nullptr, nullptr},
  };
  const char* n = names[static_cast<int>(e)][static_cast<int>(c)];
  if (n == nullptr) return std::nullopt;
  return std::string_view{n};
}

std::optional<EncoderBackend> MediaProbe::encoder_for(VideoCodec c) const {
  switch (c) {
    case VideoCodec::H264: return h264_encoder;
    case VideoCodec::Hevc: return hevc_encoder;
    case VideoCodec::Av1: return av1_encoder;
  }
  return std::nullopt;
}

// A requested codec without an encoder falls back to H.264 with h264_encoder, which every branch
// of probe sets.
MediaProbe::Encoding MediaProbe::encoding_for(VideoCodec requested) const {
  if (auto e = encoder_for(requested)) return Encoding{requested, *e};
  return Encoding{VideoCodec::H264, h264_encoder};
}

// Matches name as a substring of any line, after dropping a trailing carriage return, so
// "h264_vaapi" is also found inside a longer encoder name.
bool encoder_listed(std::string_view encoders, std::string_view name) {
  while (!encoders.empty()) {
    const auto lf = encoders.find('\n');
    std::string_view line = encoders.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(name) != std::string_view::npos) return true;
    if (lf == std::string_view::npos) break;
    encoders.remove_prefix(lf + 1);
  }
  return false;
}

// Tries VA-API only when a render node exists, then VideoToolbox, and adds a note for the one
// chosen. AV1 stops after VA-API because the VideoToolbox row has no AV1 name to dereference.
std::optional<EncoderBackend> pick_hw_encoder(VideoCodec codec, std::string_view encoders, bool has_vaapi_node,
                                              std::vector<std::string>& notes) {
  if (has_vaapi_node && encoder_listed(encoders, *ffmpeg_encoder_name(EncoderBackend::Vaapi, codec))) {
    notes.push_back(fmt::format("{} via VA-API", to_string(codec)));
    return EncoderBackend::Vaapi;
  }
  if (codec == VideoCodec::Av1) return std::nullopt;
  if (encoder_listed(encoders, *ffmpeg_encoder_name(EncoderBackend::VideoToolbox, codec))) {
    notes.push_back(fmt::format("{} via VideoToolbox", to_string(codec)));
    return EncoderBackend::VideoToolbox;
  }
  return std::nullopt;
}

// Orders codecs by preference: HEVC, then AV1, each only when it has an encoder, with H.264 always
// last, so the list is never empty.
std::vector<VideoCodec> preferred_codecs(std::optional<EncoderBackend> hevc, std::optional<EncoderBackend> av1) {
  std::vector<VideoCodec> out;
  if (hevc) out.push_back(VideoCodec::Hevc);
  if (av1) out.push_back(VideoCodec::Av1);
  out.push_back(VideoCodec::H264);
  return out;
}

MediaProbe probe() {
  MediaProbe p;
  p.ffmpeg_found = encode::ffmpeg_available();
  std::string encoders, devices;
  if (p.ffmpeg_found) {
    encoders = encode::ffmpeg_list("encoders");
    devices = encode::ffmpeg_list("devices");
  }

  // Takes the first of renderD128 to renderD131 that stat finds; when none exists, vaapi_node
  // stays unset and VA-API is skipped.
  for (int n = 128; n <= 131; ++n) {
    const std::string node = fmt::format("/dev/dri/renderD{}", n);
    struct stat st {};
    if (::stat(node.c_str(), &st) == 0) {
      p.vaapi_node = node;
      break;
    }
  }

  p.notes.push_back(fmt::format("gpu={} windows={}", to_string(GpuVendor::Apple), false));

  // H.264 always gets an encoder: hardware first, then libx264, then libopenh264. libx264 is used
  // again when ffmpeg lists none, which includes the case where ffmpeg is missing and encoders is
  // empty.
  if (auto hw = pick_hw_encoder(VideoCodec::H264, encoders, p.vaapi_node.has_value(), p.notes)) {
    p.h264_encoder = *hw;
  } else if (encoder_listed(encoders, "libx264")) {
    p.h264_encoder = EncoderBackend::X264;
    p.notes.emplace_back("falling back to libx264 software encode");
  } else if (encoder_listed(encoders, "libopenh264")) {
    p.h264_encoder = EncoderBackend::OpenH264;
    p.notes.emplace_back("falling back to libopenh264");
  } else {
    p.h264_encoder = EncoderBackend::X264;
    p.notes.emplace_back("no h264 encoder listed by ffmpeg; defaulting to libx264");
  }

  p.hevc_encoder = pick_hw_encoder(VideoCodec::Hevc, encoders, p.vaapi_node.has_value(), p.notes);
  p.av1_encoder = pick_hw_encoder(VideoCodec::Av1, encoders, p.vaapi_node.has_value(), p.notes);
  p.available = preferred_codecs(p.hevc_encoder, p.av1_encoder);

  // The first available codec is the default. ZARVO_CODEC overrides it only with a codec in
  // available, so asking for AV1 without an AV1 encoder keeps the default.
  p.codec = p.available.front();
  if (auto wanted = detail::env_utf8("ZARVO_CODEC")) {
    if (auto c = VideoCodec::from_name(*wanted)) {
      for (VideoCodec a : p.available) {
        if (a == *c) p.codec = *c;
      }
    }
  }

  // DISPLAY and WAYLAND_DISPLAY are shown as None or Some(...) to tell unset from empty. The
  // session type and desktop show ? when they are unset or not valid UTF-8.
  p.notes.push_back(fmt::format("session={} desktop={} wayland={} display={} gst={}",
                                detail::env_utf8("XDG_SESSION_TYPE").value_or("?"),
                                detail::env_utf8("XDG_CURRENT_DESKTOP").value_or("?"),
                                debug_optional(detail::env_utf8("WAYLAND_DISPLAY")),
                                debug_optional(detail::env_utf8("DISPLAY")),
                                detail::find_on_path("gst-launch-1.0").has_value()));

  std::optional<CaptureBackend> chosen;
  // An unrecognised ZARVO_CAPTURE word is still noted but leaves chosen empty, so the device
  // listing decides.
  if (auto word = detail::env_utf8("ZARVO_CAPTURE")) {
    p.notes.push_back(fmt::format("ZARVO_CAPTURE={}", *word));
    chosen = CaptureBackend::from_word(*word);
  }
  if (chosen) {
    p.capture = *chosen;
  } else if (zarvo_core::text::ascii_lower(devices).find("avfoundation") != std::string::npos) {
    p.capture = CaptureBackend::AvFoundation;
  } else {
    p.capture = CaptureBackend::TestSrc;
    p.notes.emplace_back("no desktop capture device; using synthetic testsrc");
  }

  if (p.ffmpeg_found) {
    p.notes.push_back(fmt::format("ffmpeg={}", encode::ffmpeg_path()));
  } else {
    p.notes.emplace_back("ffmpeg missing (looked for sidecar + PATH)");
  }
  p.gpu = GpuVendor::Apple;
  return p;
}

}  // namespace zarvo_media::probe
