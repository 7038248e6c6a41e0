// Cutting a real 1080p H.264 stream into access units, read in 64 KiB
// pieces as the video pipeline reads ffmpeg's output, beside a plain memchr
// scan of the same bytes for start codes.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>

#include "zarvo_core/process.hpp"
#include "zarvo_media/encode/framing.hpp"

namespace {

using namespace zarvo_media;
namespace process = zarvo_core::process;

constexpr std::size_t kRead = 65536;

// Two seconds of 1080p30 at about 10 Mbit/s from x264 with the pipeline's
// low-latency settings, encoded once per run into a temporary directory.
const std::vector<std::uint8_t>& stream() {
  static const std::vector<std::uint8_t> data = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "zarvo-annexb-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    const std::string file = dir + "/1080p.h264";
    process::Command cmd;
    cmd.program = "ffmpeg";
    cmd.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                "-frames:v", "60", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g",
                "30", "-b:v", "10000k", "-maxrate", "10000k", "-bufsize", "20000k", "-pix_fmt", "yuv420p", "-f", "h264",
                file};
    cmd.in = process::Stdio::null();
    auto out = process::run_collect(std::move(cmd));
    if (!out || !out->status.success()) {
      std::fprintf(stderr, "ffmpeg failed to encode the benchmark stream\n");
      std::abort();
    }
    std::ifstream f(file, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    std::filesystem::remove_all(dir);
    return bytes;
  }();
  return data;
}

void BM_AnnexBCut(benchmark::State& state) {
  const auto& data = stream();
  std::size_t units = 0;
  for (auto _ : state) {
    encode::AnnexBReader reader{probe::VideoCodec::H264};
    units = 0;
    for (std::size_t pos = 0; pos < data.size(); pos += kRead) {
      const std::size_t n = std::min(kRead, data.size() - pos);
      auto out = reader.feed(std::span(data).subspan(pos, n));
      units += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["units"] = static_cast<double>(units);
  state.counters["stream_bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_AnnexBCut)->Unit(benchmark::kMicrosecond);

// The reference: find every start code with memchr, in the same 64 KiB reads.
void BM_MemchrStartCodes(benchmark::State& state) {
  const auto& data = stream();
  std::size_t codes = 0;
  for (auto _ : state) {
    codes = 0;
    for (std::size_t pos = 0; pos < data.size(); pos += kRead) {
      const std::size_t n = std::min(kRead, data.size() - pos);
      const std::uint8_t* p = data.data() + pos;
      const std::uint8_t* end = p + n;
      const std::uint8_t* q = p + 2;
      while (q < end) {
        q = static_cast<const std::uint8_t*>(std::memchr(q, 1, static_cast<std::size_t>(end - q)));
        if (q == nullptr) break;
        if (q[-1] == 0 && q[-2] == 0) ++codes;
        q += 1;
      }
    }
    benchmark::DoNotOptimize(codes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["start_codes"] = static_cast<double>(codes);
}
BENCHMARK(BM_MemchrStartCodes)->Unit(benchmark::kMicrosecond);

}  // namespace
