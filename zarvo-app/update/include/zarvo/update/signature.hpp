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

// The certificate root of a requirement that has exactly the shape a release
// signature gives it, and nothing else:
//   designated => identifier "app.zarvo.desktop" and certificate root = H"<64 hex digits>"
// in lower case. None for any other text: another identifier, a second
// clause or root, a root that is not 64 hex digits, text after the closing
// quote. Only the exact shape counts, because codesign prints the identifier
// from the seal as it is: an identifier that carries its own `" and
// certificate root = H"...` must not pass for a second root.
std::optional<std::string> certificate_root(std::string_view requirement);

// True when the requirement has that shape (see certificate_root).
bool is_stable_signed(std::string_view requirement);

// True for the requirement of an ad hoc seal, which names no certificate:
// exactly `designated => cdhash H"<hex digits>"`, with no clause after it.
bool is_ad_hoc(std::string_view requirement);

// Accepts `incoming` when it is stable-signed, its seal holds (codesign
// --verify), and its certificate root equals the running bundle's. The
// comparison is skipped only for a running bundle that is plainly unsigned
// (codesign: "code object is not signed at all", which it says only of a
// bundle that is there and has no seal) or signed ad hoc; any other
// running bundle whose requirement gives no root of the exact shape (codesign
// failing, a bundle that is gone, a broken or unreadable seal or signature,
// another requirement) refuses
// every update with DifferentCertificate. Errors: those of
// designated_requirement for the incoming bundle, NotStableSigned,
// SealBroken, DifferentCertificate.
std::expected<void, Error> verify_signature(const Tools& tools, const std::filesystem::path& running,
                                            const std::filesystem::path& incoming);

}  // namespace zarvo::update
