#include "zarvo/update/signature.hpp"

#include <algorithm>

#include "child.hpp"
#include "zarvo_core/log.hpp"
#include "zarvo_core/text.hpp"

namespace zarvo::update {
namespace {

namespace fs = std::filesystem;

// How codesign starts the requirement line (after "# " when it is implicit).
constexpr std::string_view REQUIREMENT_PREFIX = "designated => ";
// The one requirement a release signature gives, around the identifier and
// the root certificate's digest (SHA-256, so 64 hex digits):
//   identifier "app.zarvo.desktop" and certificate root = H"<digest>"
constexpr std::string_view IDENTIFIER_CLAUSE_HEAD = "identifier \"";
constexpr std::string_view ROOT_CLAUSE_HEAD = "\" and certificate root = H\"";
constexpr std::size_t ROOT_HEX_DIGITS = 64;
// An ad hoc seal's requirement names the seal's own digest and nothing else:
//   designated => cdhash H"<hex digits>"
// The running bundle's comparison of roots is skipped for it, so a text
// that merely begins so and goes on with clauses of its own does not count.
constexpr std::string_view AD_HOC_REQUIREMENT_HEAD = "designated => cdhash H\"";
// codesign's words for a bundle that carries no signature at all.
constexpr std::string_view NOT_SIGNED = "code object is not signed at all";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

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

// What `codesign -d -r-` said of a bundle.
struct Shown {
  std::optional<std::string> requirement;  // the requirement line, when codesign vouched for one
  bool not_signed = false;                 // codesign failed because the bundle carries no signature
  std::string failure;                     // otherwise: its status and the last line of its standard error
};

std::expected<Shown, Error> show_requirement(const Tools& tools, const fs::path& bundle) {
  auto out = run_codesign(tools, {"-d", "-r-", "--", bundle.string()});
  if (!out) return std::unexpected(std::move(out.error()));
  Shown shown;
  if (out->status.success()) {
    std::string_view rest = out->out;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.starts_with("# ")) line.remove_prefix(2);
      if (line.starts_with(REQUIREMENT_PREFIX)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        shown.requirement = zarvo_core::text::utf8_lossy(line);
        return shown;
      }
    }
  }
  const std::string detail = last_line(out->err);
  // codesign names the bundle first ("BUNDLE: code object is not signed at all").
  shown.not_signed = !out->status.success() && (detail == NOT_SIGNED || detail.ends_with(": " + std::string(NOT_SIGNED)));
  shown.failure = process::to_string(out->status) + ": " + detail;
  return shown;
}

}  // namespace

std::expected<std::string, Error> designated_requirement(const Tools& tools, const fs::path& bundle) {
  auto shown = show_requirement(tools, bundle);
  if (!shown) return std::unexpected(std::move(shown.error()));
  if (shown->requirement) return std::move(*shown->requirement);
  zarvo_core::log::get("zarvo::update")->warn("codesign -d {}", shown->failure);
  return std::unexpected(Error{Error::NoRequirement{bundle}});
}

std::optional<std::string> certificate_root(std::string_view requirement) {
  if (!requirement.starts_with(REQUIREMENT_PREFIX)) return std::nullopt;
  requirement.remove_prefix(REQUIREMENT_PREFIX.size());
  if (!requirement.starts_with(IDENTIFIER_CLAUSE_HEAD)) return std::nullopt;
  requirement.remove_prefix(IDENTIFIER_CLAUSE_HEAD.size());
  if (!requirement.starts_with(SIGNING_IDENTIFIER)) return std::nullopt;
  requirement.remove_prefix(SIGNING_IDENTIFIER.size());
  if (!requirement.starts_with(ROOT_CLAUSE_HEAD)) return std::nullopt;
  requirement.remove_prefix(ROOT_CLAUSE_HEAD.size());
  // What is left is the digest and its closing quote, and nothing after it.
  if (requirement.size() != ROOT_HEX_DIGITS + 1 || requirement.back() != '"') return std::nullopt;
  const std::string_view digest = requirement.substr(0, ROOT_HEX_DIGITS);
  if (!std::all_of(digest.begin(), digest.end(), is_hex_digit)) return std::nullopt;
  return zarvo_core::text::ascii_lower(digest);
}

bool is_stable_signed(std::string_view requirement) { return certificate_root(requirement).has_value(); }

bool is_ad_hoc(std::string_view requirement) {
  if (!requirement.starts_with(AD_HOC_REQUIREMENT_HEAD)) return false;
  requirement.remove_prefix(AD_HOC_REQUIREMENT_HEAD.size());
  if (!requirement.ends_with('"')) return false;
  requirement.remove_suffix(1);
  return !requirement.empty() && std::all_of(requirement.begin(), requirement.end(), is_hex_digit);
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

  // Only a running bundle that plainly has no certificate, unsigned or
  // signed ad hoc, has nothing to compare with. Every other answer must give
  // our root: a requirement that cannot be read (a bundle that is gone, as
  // when the user deleted the application while it runs, a seal that cannot
  // be read, a signature codesign does not vouch for, codesign failing) or
  // that has another shape refuses, since what makes it unreadable may be
  // just what an attacker arranged to have the comparison skipped.
  const auto refuse = [&](std::string_view why) -> std::expected<void, Error> {
    zarvo_core::log::get("zarvo::update")
        ->warn("running app's signature not read ({}): {}", zarvo_core::text::utf8_lossy(running.native()), why);
    return std::unexpected(Error{Error::DifferentCertificate{}});
  };
  auto ours = show_requirement(tools, running);
  if (!ours) return refuse(to_string(ours.error()));
  if (ours->not_signed) return {};
  if (!ours->requirement) return refuse(ours->failure);
  if (is_ad_hoc(*ours->requirement)) return {};
  const auto our_root = certificate_root(*ours->requirement);
  const auto their_root = certificate_root(*theirs);
  if (!our_root || !their_root || *their_root != *our_root) return std::unexpected(Error{Error::DifferentCertificate{}});
  return {};
}

}  // namespace zarvo::update
