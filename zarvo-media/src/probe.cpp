#include "zarvo_media/probe.hpp"

namespace zarvo_media::probe {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<VideoCodec> VideoCodec::from_name(std::string_view name) {
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  std::string lower{name};
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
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

}  // namespace zarvo_media::probe
