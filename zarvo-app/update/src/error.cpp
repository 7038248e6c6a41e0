/*
 * Turns each Error alternative into a one-line message for logs and users. A local visitor has one
 * overload per alternative, and std::visit picks the one that matches the held value. An
 * alternative with no overload, and no other overload it converts to, makes the visit fail to
 * compile.
 */
#include "zarvo/update/error.hpp"

#include <fmt/format.h>

#include "zarvo/update/signature.hpp"
#include "zarvo_core/text.hpp"

namespace zarvo::update {
namespace {

// Paths need not be valid UTF-8, so bytes that are not valid are replaced instead of being passed
// on raw.
std::string shown(const std::filesystem::path& p) { return zarvo_core::text::utf8_lossy(p.native()); }

}  // namespace

std::string to_string(const Error& e) {
  struct Text {
    // The final URL comes first: a 404 reached through a redirect reads "<final url>: status code
    // 404 (redirected from <first url>)".
    std::string operator()(const Error::Status& v) const {
      std::string s = fmt::format("{}: status code {}", v.url, v.code);
      if (v.redirected_from) s += fmt::format(" (redirected from {})", *v.redirected_from);
      return s;
    }
    // Transport and Spawn already carry finished text from curl or the process library.
    std::string operator()(const Error::Transport& v) const { return v.text; }
    std::string operator()(const Error::TooLarge& v) const {
      return fmt::format("response larger than {} bytes", v.limit);
    }
    std::string operator()(const Error::BodyNotUtf8&) const { return "response body is not valid UTF-8"; }
    // The JSON read error's own text, which includes where reading stopped.
    std::string operator()(const Error::BadManifest& v) const { return zarvo_core::json::to_string(v.error); }
    std::string operator()(const Error::AlreadyCurrent&) const { return "already current"; }
    std::string operator()(const Error::NoAsset&) const { return "no asset for this os"; }
    std::string operator()(const Error::Io& v) const { return v.error.message(); }
    std::string operator()(const Error::NotInBundle& v) const {
      return fmt::format("not running from Zarvo.app ({}); install the signed app once", shown(v.executable));
    }
    // The digest held by the error is shown as it is.
    std::string operator()(const Error::ShaMismatch& v) const { return fmt::format("sha256 mismatch {}", v.digest); }
    std::string operator()(const Error::NotGzip&) const {
      return "macos update must be Zarvo.app.tar.gz — install the signed app once";
    }
    std::string operator()(const Error::Spawn& v) const { return v.text; }
    std::string operator()(const Error::TarFailed&) const { return "tar extract failed"; }
    std::string operator()(const Error::NoBundle&) const { return "tarball has no Zarvo.app"; }
    std::string operator()(const Error::NoRequirement& v) const {
      return fmt::format("codesign produced no DR for {}", shown(v.bundle));
    }
    std::string operator()(const Error::NotStableSigned& v) const {
      // The expected identifier comes from the signature header, and the requirement codesign gave
      // is shown next to it.
      return fmt::format("incoming app is not stable-signed (need identifier {} + certificate root): {}",
                         SIGNING_IDENTIFIER, v.requirement);
    }
    std::string operator()(const Error::DifferentCertificate&) const {
      return "incoming app is signed with a different certificate; refusing update";
    }
    std::string operator()(const Error::SealBroken& v) const {
      return fmt::format("incoming app does not match its signature: {}", v.detail);
    }
    std::string operator()(const Error::NoParent&) const { return "app has no parent directory"; }
    std::string operator()(const Error::NoName&) const { return "app has no name"; }
    std::string operator()(const Error::DittoFailed&) const { return "ditto of new Zarvo.app failed"; }
    std::string operator()(const Error::MoveAside& v) const {
      return fmt::format("could not move live app aside: {}", v.error.message());
    }
    std::string operator()(const Error::InstallFailed& v) const {
      return fmt::format("could not install new app: {}", v.error.message());
    }
  };
  // e.value() is the variant; the matching operator() builds the message.
  return std::visit(Text{}, e.value());
}

}  // namespace zarvo::update
