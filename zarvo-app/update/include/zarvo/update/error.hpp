#pragma once
// Why a check or an apply run failed. Each alternative's display text is the
// text the log shows after "update failed: ".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "zarvo_core/json.hpp"
#include "zarvo_core/error_of.hpp"
#include "zarvo_core/format.hpp"

namespace zarvo::update {

struct ErrorKinds {
  // The server answered with a status of 400 or more.
  struct Status {
    std::string url;  // the address that answered
    long code;
    std::optional<std::string> redirected_from;  // the address first asked, after a redirect
    friend bool operator==(const Status&, const Status&) = default;
  };
  // Name resolution, connection, TLS, deadline, a body cut short, ...
  struct Transport {
    std::string text;  // the HTTP client's own text
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  // The body was larger than the request allows.
  struct TooLarge {
    std::uint64_t limit;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  struct BodyNotUtf8 {
    friend bool operator==(const BodyNotUtf8&, const BodyNotUtf8&) = default;
  };
  struct BadManifest {
    zarvo_core::json::ReadError error;
    friend bool operator==(const BadManifest&, const BadManifest&) = default;
  };
  struct AlreadyCurrent {
    friend bool operator==(const AlreadyCurrent&, const AlreadyCurrent&) = default;
  };
  struct NoAsset {
    friend bool operator==(const NoAsset&, const NoAsset&) = default;
  };
  // An operating-system error: files, folders, the executable's path, a
  // downloaded body that could not be stored.
  struct Io {
    std::error_code error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct NotInBundle {
    std::filesystem::path executable;
    friend bool operator==(const NotInBundle&, const NotInBundle&) = default;
  };
  struct ShaMismatch {
    std::string digest;  // the archive's, lower case
    friend bool operator==(const ShaMismatch&, const ShaMismatch&) = default;
  };
  struct NotGzip {
    friend bool operator==(const NotGzip&, const NotGzip&) = default;
  };
  // A platform tool could not be started.
  struct Spawn {
    std::string text;
    friend bool operator==(const Spawn&, const Spawn&) = default;
  };
  struct TarFailed {
    friend bool operator==(const TarFailed&, const TarFailed&) = default;
  };
  struct NoBundle {
    friend bool operator==(const NoBundle&, const NoBundle&) = default;
  };
  // codesign did not vouch for the bundle: no requirement, or a failure status.
  struct NoRequirement {
    std::filesystem::path bundle;
    friend bool operator==(const NoRequirement&, const NoRequirement&) = default;
  };
  struct NotStableSigned {
    std::string requirement;
    friend bool operator==(const NotStableSigned&, const NotStableSigned&) = default;
  };
  struct DifferentCertificate {
    friend bool operator==(const DifferentCertificate&, const DifferentCertificate&) = default;
  };
  // The bundle's contents differ from what its signature seals.
  struct SealBroken {
    std::string detail;  // codesign's own words
    friend bool operator==(const SealBroken&, const SealBroken&) = default;
  };
  struct NoParent {
    friend bool operator==(const NoParent&, const NoParent&) = default;
  };
  struct NoName {
    friend bool operator==(const NoName&, const NoName&) = default;
  };
  struct DittoFailed {
    friend bool operator==(const DittoFailed&, const DittoFailed&) = default;
  };
  struct MoveAside {
    std::error_code error;
    friend bool operator==(const MoveAside&, const MoveAside&) = default;
  };
  struct InstallFailed {
    std::error_code error;
    friend bool operator==(const InstallFailed&, const InstallFailed&) = default;
  };

  using Value = std::variant<Status, Transport, TooLarge, BodyNotUtf8, BadManifest, AlreadyCurrent, NoAsset, Io, NotInBundle, ShaMismatch,
                             NotGzip, Spawn, TarFailed, NoBundle, NoRequirement, NotStableSigned, DifferentCertificate,
                             SealBroken, NoParent, NoName, DittoFailed, MoveAside, InstallFailed>;
};

class Error : public zarvo_core::ErrorOf<ErrorKinds> {
 public:
  using ErrorOf::ErrorOf;
};

// "already current", "sha256 mismatch {}", "tarball has no Zarvo.app", ...
std::string to_string(const Error& e);

}  // namespace zarvo::update
