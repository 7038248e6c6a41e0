#pragma once
// The seal of a bundle for the codesign stand-in: the list of everything in
// the bundle (folders, files with their SHA-256, links with the SHA-256 of
// their target text) under a signing identifier. The list is the text that a
// signature covers; it lives in Contents/_CodeSignature/CodeResources and the
// detached CMS signature over it in Contents/_CodeSignature/CodeSignature.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarvo_platform::codesign {

// Where the seal lives in a bundle: where the platform keeps its own.
inline constexpr std::string_view SIGNATURE_DIR = "Contents/_CodeSignature";
inline constexpr std::string_view RESOURCES_FILE = "Contents/_CodeSignature/CodeResources";
inline constexpr std::string_view SIGNATURE_FILE = "Contents/_CodeSignature/CodeSignature";

// The list text for `bundle` under `identifier`, entries sorted by path; the
// signature folder is left out. Error: a text naming what could not be read
// or an entry that is neither folder, file nor link.
std::expected<std::string, std::string> seal(const std::filesystem::path& bundle, std::string_view identifier);

// Whether a seal may carry `identifier`: not empty, and only printable ASCII
// other than '"' and '\\'. The requirement shows the identifier between
// double quotes, so a quote or an escape in it could forge clauses there.
bool valid_identifier(std::string_view identifier);

// The identifier named in a list text; empty when it names none.
std::string identifier_of(std::string_view resources);

// SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace zarvo_platform::codesign
