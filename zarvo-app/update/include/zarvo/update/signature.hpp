#pragma once
// Code-signing checks of an incoming bundle against the running one, through
// the platform's codesign.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zarvo/update/error.hpp"
#include "zarvo/update/tools.hpp"

namespace zarvo::update {

// The signing identifier every release carries.
inline constexpr std::string_view SIGNING_IDENTIFIER = "app.zarvo.desktop";

// The requirement line that `codesign -d -r- -- BUNDLE` prints, without its
// line end; only when codesign exits 0. Error: Spawn, or NoRequirement when
// codesign fails or prints no requirement line.
std::expected<std::string, Error> designated_requirement(const Tools& tools, const std::filesystem::path& bundle);

// The hex digest after `certificate root = H"` up to the next `"`, in lower
// case; none without the marker or the closing quote.
std::optional<std::string> certificate_root(std::string_view requirement);

// True when the requirement names the identifier and a certificate root.
bool is_stable_signed(std::string_view requirement);

// Accepts `incoming` when it is stable-signed, its seal holds (codesign
// --verify), and its certificate root equals the running bundle's whenever
// the running bundle is itself stable-signed. Errors: those of
// designated_requirement, NotStableSigned, SealBroken, DifferentCertificate.
std::expected<void, Error> verify_signature(const Tools& tools, const std::filesystem::path& running,
                                            const std::filesystem::path& incoming);

}  // namespace zarvo::update
