#pragma once
// The update manifest: the newest version and its downloadable archives.
//
//   {"version": "0.2.0",
//    "macos_app": {"url": "https://…/Zarvo.app.tar.gz", "sha256": "…"}}
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zarvo_core/json.hpp"

namespace zarvo::update {

// One downloadable archive.
struct Asset {
  std::string url;
  // Hex SHA-256 of the archive, either case; empty: not checked.
  std::string sha256;
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct Manifest {
  std::string version;
  std::optional<Asset> windows;
  std::optional<Asset> macos;
  std::optional<Asset> macos_app;

  // Reads one manifest: an object (keys in any order, unknown keys skipped,
  // a missing or null asset is none) or an array of the four fields in
  // order; only white space may follow. Errors carry the reader's texts.
  static std::expected<Manifest, zarvo_core::json::ReadError> from_json(std::string_view text);

  // The archive for this application: macos_app, else macos; none without either.
  const Asset* macos_asset() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace zarvo::update
