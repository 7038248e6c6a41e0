// Checking a 100 MB release bundle before it is installed: the signature
// check (codesign stand-in: requirement, seal of every file, the running
// bundle's requirement) and the SHA-256 of 100 MB streamed from disk in
// 8 KiB pieces as the download is, beside sha256sum over the same bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zarvo/update/digest.hpp"
#include "zarvo/update/signature.hpp"
#include "zarvo_core/process.hpp"
#include "zarvo_test/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = zarvo_core::process;
using namespace zarvo::update;

// One mebibyte, 1,048,576 bytes; every size below is a multiple of it.
constexpr std::size_t MB = 1 << 20;

// Built once by fixture() and shared by all three benchmarks; every path in it lies under dir.
struct Fixture {
  fs::path dir, running, incoming;
  std::vector<std::string> files;  // the incoming bundle's programs, 100 MB together
};

// Writes size bytes in 1 MiB blocks, each refilled from rng, and the last write is cut to what
// remains. A 20 MB program takes 20 full blocks; 1.5 MB would take one full block, then half of
// the next.
void write_random(const fs::path& p, std::size_t size, std::mt19937_64& rng) {
  fs::create_directories(p.parent_path());
  std::vector<std::uint64_t> block(MB / 8);
  std::ofstream f(p, std::ios::binary);
  for (std::size_t done = 0; done < size; done += MB) {
    for (auto& w : block) w = rng();
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(MB, size - done)));
  }
}

// Forces a new signature (-f) with the test identity and chain. The process aborts on failure,
// because the benchmarks cannot measure anything on an unsigned bundle. Stdin is null so codesign
// cannot wait on input.
void sign(const fs::path& bundle, const zarvo_test::SigningPki& pki) {
  process::Command cmd;
  cmd.program = Tools::platform().codesign.string();
  cmd.args = {"-f", "-s", pki.identity.string(), "--chain", pki.chain.string(), "--", bundle.string()};
  cmd.in = process::Stdio::null();
  auto out = process::run_collect(std::move(cmd));
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "codesign failed\n");
    std::abort();
  }
}

// The static is built on the first call only. The seed of 42 makes the bytes the same on every
// run.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    // mkdtemp replaces the XXXXXX in this buffer, so dir then holds the real name.
    std::string dir = (fs::temp_directory_path() / "zarvo-update-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    x.dir = dir;
    const auto pki = zarvo_test::make_signing_pki(x.dir / "pki", "Zarvo Release");
    std::mt19937_64 rng{42};
    x.running = x.dir / "installed/Zarvo.app";
    write_random(x.running / "Contents/MacOS/Zarvo", MB, rng);
    sign(x.running, pki);
    x.incoming = x.dir / "extract/Zarvo.app";
    // 20 + 70 + 10 = 100 MB, the figure that all three benchmarks report as bytes processed.
    const std::pair<const char*, std::size_t> programs[] = {{"Zarvo", 20 * MB}, {"ffmpeg", 70 * MB},
                                                            {"zarvo-sck-audio", 10 * MB}};
    for (const auto& [name, size] : programs) {
      write_random(x.incoming / "Contents/MacOS" / name, size, rng);
      x.files.push_back((x.incoming / "Contents/MacOS" / name).string());
    }
    sign(x.incoming, pki);
    // Removes the directory at exit; the error_code keeps a failed removal from throwing.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fixture().dir, ec);
    });
    return x;
  }();
  return f;
}

void BM_VerifySignature(benchmark::State& state) {
  const auto& f = fixture();
  // Taken once, outside the timed loop, so only the verification itself is measured.
  const Tools tools = Tools::platform();
  for (auto _ : state) {
    auto ok = verify_signature(tools, f.running, f.incoming);
    if (!ok) state.SkipWithError(to_string(ok.error()).c_str());
  }
  // Counts the 100 MB incoming bundle per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 100 * MB));
}

void BM_Sha256Streamed(benchmark::State& state) {
  const auto& f = fixture();
  std::vector<char> piece(8192);
  // Each iteration starts a new hash and reads the files in the order of files; each read loop
  // stops at end of file (0) or an error (-1).
  for (auto _ : state) {
    Sha256 hash;
    for (const auto& file : f.files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, piece.data(), piece.size())) > 0;) {
        hash.update(std::span<const char>(piece.data(), static_cast<std::size_t>(n)));
      }
      ::close(fd);
    }
    // Keeps the digest from being optimised away.
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 100 * MB));
}

void BM_Sha256sumTool(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    process::Command cmd;
    cmd.program = "sha256sum";
    // All three paths go to one sha256sum process, so process start-up is part of the time.
    cmd.args = f.files;
    cmd.in = process::Stdio::null();
    auto out = process::run_collect(std::move(cmd));
    if (!out || !out->status.success()) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 100 * MB));
}

// Real time, because codesign and sha256sum do their work in child processes. Five repetitions,
// with only the aggregates reported.
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Sha256Streamed)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
