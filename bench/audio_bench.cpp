// The audio path's two byte loops, each beside memcpy of the same bytes:
// cutting an Ogg/Opus stream into packets, and converting float32 samples to
// the 16-bit PCM stream (with its write, standard output on /dev/null).
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "pcm.hpp"
#include "zarvo_media/audio/ogg.hpp"

namespace {

// An Ogg stream as ffmpeg writes it for 128 kbit/s Opus in 20 ms packets and
// one packet per page: 320-byte packets, one segment table of two values.
std::vector<std::uint8_t> opus_stream(std::size_t pages, std::size_t packet_size) {
  std::vector<std::uint8_t> s;
  for (std::size_t p = 0; p < pages; ++p) {
    const char magic[] = "OggS";
    s.insert(s.end(), magic, magic + 4);
    s.insert(s.end(), 22, std::uint8_t(p));
    std::vector<std::uint8_t> lacing(packet_size / 255, 255);
    lacing.push_back(std::uint8_t(packet_size % 255));
    s.push_back(std::uint8_t(lacing.size()));
    s.insert(s.end(), lacing.begin(), lacing.end());
    for (std::size_t i = 0; i < packet_size; ++i) s.push_back(std::uint8_t(i * 7 + p));
  }
  return s;
}

void BM_OggReader(benchmark::State& state) {
  const auto stream = opus_stream(4096, std::size_t(state.range(0)));
  for (auto _ : state) {
    zarvo_media::audio::SpanSource src(stream);
    zarvo_media::audio::OggReader reader(src);
    std::size_t packets = 0;
    while (auto page = reader.next_page()) packets += page->size();
    benchmark::DoNotOptimize(packets);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(stream.size()));
}
BENCHMARK(BM_OggReader)->Arg(320)->Arg(1275);

void BM_OggReader_memcpy(benchmark::State& state) {
  const auto stream = opus_stream(4096, std::size_t(state.range(0)));
  std::vector<std::uint8_t> copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(stream.size()));
}
BENCHMARK(BM_OggReader_memcpy)->Arg(320)->Arg(1275);

// Standard output on /dev/null while alive.
class StdoutToNull {
 public:
  StdoutToNull() : saved_(::dup(STDOUT_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~StdoutToNull() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToNull(const StdoutToNull&) = delete;
  StdoutToNull& operator=(const StdoutToNull&) = delete;

 private:
  int saved_;
};

// One IO cycle of stereo float32 input: range(0) frames (480 is 10 ms at 48 kHz).
std::vector<float> stereo_input(std::size_t frames) {
  std::vector<float> s(frames * 2);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.9f * std::sin(float(i) * 0.01f);
  return s;
}

void BM_WriteS16(benchmark::State& state) {
  const auto frames = std::uint32_t(state.range(0));
  const auto samples = stereo_input(frames);
  StdoutToNull quiet;
  for (auto _ : state) zarvo_sck_audio::writeS16(frames, 2, samples.data());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(samples.size() * sizeof(float)));
}
BENCHMARK(BM_WriteS16)->Arg(480)->Arg(4800);

void BM_WriteS16_memcpy(benchmark::State& state) {
  const auto samples = stereo_input(std::size_t(state.range(0)));
  std::vector<float> copy(samples.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), samples.data(), samples.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(samples.size() * sizeof(float)));
}
BENCHMARK(BM_WriteS16_memcpy)->Arg(480)->Arg(4800);

}  // namespace
