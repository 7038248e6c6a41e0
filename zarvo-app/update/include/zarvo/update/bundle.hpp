#pragma once
// Finding, preparing and installing application bundles (folders named
// *.app with the programs in Contents/MacOS/).
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "zarvo/update/error.hpp"
#include "zarvo/update/tools.hpp"

namespace zarvo::update {

// True when a path's last component is an ordinary name whose text after
// its last dot (a dot that is not the name's first character) is "app".
bool has_app_extension(const std::filesystem::path& p);

// The bundle holding `executable`: the path itself or its nearest ancestor
// with the extension "app"; none outside a bundle.
std::optional<std::filesystem::path> running_bundle(const std::filesystem::path& executable);

// The bundle an update replaces. The running bundle, except when it runs
// translocated ("AppTranslocation" in its path): then APPS/Zarvo.app if it is
// a folder; with `home`: HOME/Applications/Zarvo.app or HOME/Downloads/Zarvo.app
// if a folder, else APPS/Zarvo.app if APPS has a write bit, else
// HOME/Applications/Zarvo.app; without `home` the running bundle.
std::filesystem::path target_bundle(const std::filesystem::path& running, const std::optional<std::string_view>& home,
                                    const std::filesystem::path& applications = "/Applications");

// The new bundle in an extraction folder: Zarvo.app if it is a folder, else
// the first top-level folder with the extension "app"; none otherwise.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& extract);

// Adds the mode bits 0755 to a regular file. Links are never followed;
// anything else, and any failure, is left alone.
void make_executable(const std::filesystem::path& path);

// Puts `incoming` in place of `target`: copies it beside the target as
// NAME.new, moves the target aside to NAME.bak, moves NAME.new in (putting
// NAME.bak back when that fails), clears the quarantine mark, and has a
// detached shell remove NAME.bak after `removal_delay`. Errors: NoParent
// (a root, an empty path or a bare name), NoName (a last component that is
// "." or ".."), Io, Spawn, DittoFailed, MoveAside, InstallFailed; the target
// is as before after each of them.
std::expected<void, Error> install_bundle(const Tools& tools, const std::filesystem::path& target,
                                          const std::filesystem::path& incoming,
                                          std::chrono::seconds removal_delay = std::chrono::seconds{2});

}  // namespace zarvo::update
