#pragma once
// How the updater reaches its server and the platform. The defaults are the
// shipped behaviour; tests change deadlines, tools and the trusted roots.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "zarvo/update/tools.hpp"

namespace zarvo::update {

struct Settings {
  Tools tools = Tools::platform();
  // Trusted roots for https instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // For the whole request: the manifest is a few hundred bytes; the archive
  // (about 100 MB) must arrive within three minutes.
  std::chrono::milliseconds manifest_deadline{8000};
  std::chrono::milliseconds archive_deadline{180000};
  // Bodies are bounded: 1 MiB is thousands of times a manifest; 1 GiB is ten
  // times a release archive, ffmpeg included.
  std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;
  std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
  // How long the set-aside old bundle outlives the run.
  std::chrono::seconds removal_delay{2};
  // Where a translocated run looks for the installed bundle.
  std::filesystem::path applications{"/Applications"};
};

}  // namespace zarvo::update
