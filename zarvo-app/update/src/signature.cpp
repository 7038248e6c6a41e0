#include "zarvo/update/signature.hpp"

#include "child.hpp"
#include "zarvo_core/log.hpp"
#include "zarvo_core/text.hpp"

namespace zarvo::update {
namespace {

namespace fs = std::filesystem;

// How codesign starts the requirement line (after "# " when it is implicit).
constexpr std::string_view REQUIREMENT_PREFIX = "designated => ";
// What precedes the root certificate's digest in a requirement.
constexpr std::string_view ROOT_MARKER = "certificate root = H\"";

std::expected<process::Output, Error> run_codesign(const Tools& tools, std::vector<std::string> args) {
  auto out = process::run_collect(tool_command(tools.codesign, std::move(args)));
  if (!out) return std::unexpected(Error{Error::Spawn{process::to_string(out.error())}});
  return std::move(*out);
}

// The last non-empty line of a tool's standard error, for the log.
std::string last_line(std::string_view text) {
  text = zarvo_core::text::trim_ascii_space(text);
  const auto nl = text.rfind('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return zarvo_core::text::utf8_lossy(text);
}

}  // namespace

std::expected<std::string, Error> designated_requirement(const Tools& tools, const fs::path& bundle) {
  auto out = run_codesign(tools, {"-d", "-r-", "--", bundle.string()});
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->status.success()) {
    std::string_view rest = out->out;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.starts_with("# ")) line.remove_prefix(2);
      if (line.starts_with(REQUIREMENT_PREFIX)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        return zarvo_core::text::utf8_lossy(line);
      }
    }
  } else {
    zarvo_core::log::get("zarvo::update")
        ->warn("codesign -d {}: {}", process::to_string(out->status), last_line(out->err));
  }
  return std::unexpected(Error{Error::NoRequirement{bundle}});
}

std::optional<std::string> certificate_root(std::string_view requirement) {
  const auto at = requirement.find(ROOT_MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = requirement.substr(at + ROOT_MARKER.size());
  const auto end = rest.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return zarvo_core::text::ascii_lower(rest.substr(0, end));
}

bool is_stable_signed(std::string_view requirement) {
  return requirement.find("certificate root") != std::string_view::npos &&
         requirement.find(SIGNING_IDENTIFIER) != std::string_view::npos;
}

std::expected<void, Error> verify_signature(const Tools& tools, const fs::path& running, const fs::path& incoming) {
  auto theirs = designated_requirement(tools, incoming);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  if (!is_stable_signed(*theirs)) return std::unexpected(Error{Error::NotStableSigned{*theirs}});

  auto sealed = run_codesign(tools, {"--verify", "--", incoming.string()});
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!sealed->status.success()) {
    std::string detail = last_line(sealed->err);
    if (detail.empty()) detail = process::to_string(sealed->status);
    return std::unexpected(Error{Error::SealBroken{std::move(detail)}});
  }

  // A running bundle without a certificate has nothing to compare with.
  auto ours = designated_requirement(tools, running);
  if (!ours || !is_stable_signed(*ours)) return {};
  const auto our_root = certificate_root(*ours);
  if (!our_root) return {};
  const auto their_root = certificate_root(*theirs);
  if (!their_root || *their_root != *our_root) return std::unexpected(Error{Error::DifferentCertificate{}});
  return {};
}

}  // namespace zarvo::update
