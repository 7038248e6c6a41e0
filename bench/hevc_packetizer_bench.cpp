// packetize_hevc on real 1080p HEVC access units, beside memcpy of the same
// bytes. At start the benchmark encodes a short clip with ffmpeg's libx265
// (test pattern with noise, 8 Mbit/s, 30 fps) into a fresh temporary
// directory and cuts it into access units, each written with four-byte start
// codes as the media pipeline hands them to the engine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "zarvo_rtc/hevc_rtp.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::pair<std::size_t, std::size_t>> nal_units(const Bytes& s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0;
  std::size_t begin = 0;
  bool open = false;
  while (i + 2 < s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (open) {
        std::size_t end = i;
        while (end > begin && s[end - 1] == 0) {
          --end;
        }
        out.emplace_back(begin, end);
      }
      begin = i + 3;
      open = true;
      i += 3;
    } else {
      ++i;
    }
  }
  if (open) {
    out.emplace_back(begin, s.size());
  }
  return out;
}

// Cuts an HEVC elementary stream into access units: a new unit begins at a
// parameter set, access unit delimiter or prefix SEI, or at the first slice
// segment of a picture, once the current unit holds a picture's slice.
std::vector<Bytes> access_units(const Bytes& stream) {
  static constexpr std::uint8_t SC4[] = {0, 0, 0, 1};
  std::vector<Bytes> out;
  Bytes current;
  bool has_slice = false;
  for (const auto& [b, e] : nal_units(stream)) {
    if (e - b < 3) {
      continue;
    }
    const int type = (stream[b] >> 1) & 0x3F;
    const bool vcl = type < 32;
    const bool first_slice = vcl && (stream[b + 2] & 0x80) != 0;
    const bool starts_unit = (type >= 32 && type <= 35) || type == 39 || first_slice;
    if (starts_unit && has_slice) {
      out.push_back(std::move(current));
      current.clear();
      has_slice = false;
    }
    current.insert(current.end(), std::begin(SC4), std::end(SC4));
    current.insert(current.end(), stream.begin() + static_cast<std::ptrdiff_t>(b),
                   stream.begin() + static_cast<std::ptrdiff_t>(e));
    has_slice = has_slice || vcl;
  }
  if (!current.empty()) {
    out.push_back(std::move(current));
  }
  return out;
}

struct Clip {
  std::vector<Bytes> units;
  std::size_t total = 0;
  std::size_t largest = 0;
};

const Clip& clip() {
  static const Clip c = [] {
    char dir_template[] = "/tmp/zarvo-hevc-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    const std::filesystem::path dir = dir_template;
    const auto file = dir / "clip.hevc";
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi "
        "-i testsrc2=size=1920x1080:rate=30 -t 4 -vf noise=alls=12:allf=t+u "
        "-c:v libx265 -preset ultrafast -b:v 8M -x265-params log-level=error:keyint=60 "
        "-f hevc '" + file.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      throw std::runtime_error("ffmpeg libx265 encode failed: " + cmd);
    }
    std::ifstream in(file, std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    Clip result;
    result.units = access_units(stream);
    for (const auto& u : result.units) {
      result.total += u.size();
      result.largest = std::max(result.largest, u.size());
    }
    return result;
  }();
  return c;
}

void report(benchmark::State& state, const Clip& c) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.total));
  state.counters["access_units"] = static_cast<double>(c.units.size());
  state.counters["mean_au_bytes"] = static_cast<double>(c.total) / static_cast<double>(c.units.size());
}

// One iteration: every access unit of the clip packetized at the writer's
// mtu; the payloads are dropped before the next unit, as the writer does.
void BM_PacketizeHevc(benchmark::State& state) {
  const Clip& c = clip();
  std::size_t payloads = 0;
  for (auto _ : state) {
    for (const auto& unit : c.units) {
      auto out = zarvo_rtc::hevc_rtp::packetize_hevc(unit, zarvo_rtc::rtp::RTP_PAYLOAD_MTU);
      payloads += out.size();
      benchmark::DoNotOptimize(out.buffer().get());
    }
  }
  report(state, c);
  state.counters["payloads_per_au"] = static_cast<double>(payloads) /
                                      static_cast<double>(state.iterations() * c.units.size());
}
BENCHMARK(BM_PacketizeHevc);

// The reference: one memcpy of every access unit into a reused buffer.
void BM_MemcpyAccessUnits(benchmark::State& state) {
  const Clip& c = clip();
  Bytes target(c.largest);
  for (auto _ : state) {
    for (const auto& unit : c.units) {
      std::memcpy(target.data(), unit.data(), unit.size());
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
    }
  }
  report(state, c);
}
BENCHMARK(BM_MemcpyAccessUnits);

}  // namespace
