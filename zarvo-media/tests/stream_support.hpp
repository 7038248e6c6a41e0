#pragma once
// Real encoded streams for the framing tests: encode with this machine's
// ffmpeg, and ask ffprobe where the keyframes are.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_support.hpp"
#include "zarvo_media/nal.hpp"
#include "zarvo_core/process.hpp"

namespace zarvo_media::testing {

// Runs a program to its end; its standard output, or a test failure.
inline std::string run_ok(const std::string& program, std::vector<std::string> args) {
  zarvo_core::process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.in = zarvo_core::process::Stdio::null();
  auto out = zarvo_core::process::run_collect(std::move(cmd));
  if (!out) {
    ADD_FAILURE() << zarvo_core::process::to_string(out.error());
    return {};
  }
  EXPECT_TRUE(out->status.success()) << program << ": " << zarvo_core::process::to_string(out->status) << "\n" << out->err;
  return out->out;
}

// The keyframe flag of every packet of a file, in order, as ffprobe sees it.
inline std::vector<bool> ffprobe_keyframes(const fs::path& file) {
  const std::string text =
      run_ok("ffprobe", {"-v", "error", "-show_entries", "packet=flags", "-of", "csv=p=0", file.string()});
  std::vector<bool> keys;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    if (lf > pos) keys.push_back(text[pos] == 'K');
    pos = lf + 1;
  }
  return keys;
}

// One NAL unit of Annex-B bytes and the offset of its first byte.
struct NalAt {
  std::size_t begin;
  std::vector<std::uint8_t> bytes;
};

// The NAL units of Annex-B bytes, found byte by byte (start codes of three
// or four bytes with a byte after them).
inline std::vector<NalAt> nal_units_at(const std::vector<std::uint8_t>& d) {
  std::vector<NalAt> out;
  std::optional<std::size_t> begin;
  std::size_t i = 0;
  auto close = [&](std::size_t end) {
    if (begin && end > *begin)
      out.push_back({*begin, {d.begin() + static_cast<long>(*begin), d.begin() + static_cast<long>(end)}});
  };
  while (i < d.size()) {
    if (i + 3 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1 && i + 4 < d.size()) {
      close(i);
      begin = i + 4;
      i += 4;
    } else if (i + 2 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && i + 3 < d.size()) {
      close(i);
      begin = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  close(d.size());
  return out;
}

inline std::vector<std::vector<std::uint8_t>> nal_units(const std::vector<std::uint8_t>& d) {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& n : nal_units_at(d)) out.push_back(std::move(n.bytes));
  return out;
}

inline bool is_delimiter(const std::vector<std::uint8_t>& nal, probe::VideoCodec codec) {
  return codec == probe::VideoCodec::H264 ? (nal[0] & 0x1f) == 9 : ((nal[0] >> 1) & 63) == 35;
}

enum class SliceKind { None, First, Further };

// Whether a NAL unit is a slice (segment), and whether it opens its picture.
inline SliceKind slice_kind(const std::vector<std::uint8_t>& n, probe::VideoCodec codec) {
  if (codec == probe::VideoCodec::H264) {
    const int t = n[0] & 0x1f;
    if (t < 1 || t > 5) return SliceKind::None;
    return n.size() > 1 && (n[1] & 0x80) ? SliceKind::First : SliceKind::Further;
  }
  const int t = (n[0] >> 1) & 63;
  if (t > 31) return SliceKind::None;
  return n.size() > 2 && (n[2] & 0x80) ? SliceKind::First : SliceKind::Further;
}

// Whether a unit begins with a picture's first slice among its VCL units.
inline bool starts_picture(const nal::AccessUnit& u, probe::VideoCodec codec) {
  for (const auto& n : nal_units(u.data)) {
    const SliceKind k = slice_kind(n, codec);
    if (k != SliceKind::None) return k == SliceKind::First;
  }
  return false;
}

// Whether a unit is exactly one picture: its slices are one first slice and
// then only further slices.
inline bool is_one_picture(const nal::AccessUnit& u, probe::VideoCodec codec) {
  int first = 0, slices = 0;
  for (const auto& n : nal_units(u.data)) {
    const SliceKind k = slice_kind(n, codec);
    if (k == SliceKind::None) continue;
    if (k == SliceKind::First && slices > 0) return false;
    first += k == SliceKind::First;
    ++slices;
  }
  return first == 1;
}

}  // namespace zarvo_media::testing
