// The stack's data without the stack: codec registration, ICE server URIs,
// display texts.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "zarvo_core/text.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::webrtc {
namespace {

using zarvo_core::text::ascii_lower;
using zarvo_core::text::iequals;

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Field names the stack keeps for itself in its description of a codec.
constexpr std::array<std::string_view, 8> RESERVED_PARAMETERS{
    "media", "payload", "clock-rate", "encoding-name", "encoding-params", "ssrc", "timestamp-offset", "seqnum-offset"};

bool carriable_parameter(std::string_view param) {
  const auto eq = param.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == param.size()) return false;
  const auto key = param.substr(0, eq);
  const auto value = param.substr(eq + 1);
  if (!is_alpha(key.front())) return false;
  if (!std::all_of(key.begin(), key.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; }))
    return false;
  if (key.starts_with("rtcp-fb-") || key.starts_with("extmap-") || key.starts_with("a-") || key.starts_with("x-"))
    return false;
  if (std::find(RESERVED_PARAMETERS.begin(), RESERVED_PARAMETERS.end(), key) != RESERVED_PARAMETERS.end()) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 127 && c != ';'; });
}

std::string percent_encode(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

std::string_view to_string(MediaKind kind) { return kind == MediaKind::Audio ? "audio" : "video"; }

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "Unspecified";
}

Result<void> MediaEngine::register_codec(const CodecCapability& capability, std::uint8_t payload_type,
                                         MediaKind kind) {
  if (payload_type > 127) {
    return std::unexpected(Error{Error::Invalid{fmt::format("payload type {} is outside 0 to 127", payload_type)}});
  }
  if (std::any_of(codecs_.begin(), codecs_.end(), [&](const auto& c) { return c.payload_type == payload_type; })) {
    return std::unexpected(Error{Error::Invalid{fmt::format("payload type {} is already registered", payload_type)}});
  }
  const std::string_view mime = capability.mime_type;
  const auto slash = mime.find('/');
  const bool subtype_ok = slash != std::string_view::npos && slash + 1 < mime.size() &&
                          std::all_of(mime.begin() + static_cast<std::ptrdiff_t>(slash) + 1, mime.end(), [](char c) {
                            return is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == '.';
                          });
  if (!subtype_ok || !iequals(mime.substr(0, slash), to_string(kind))) {
    return std::unexpected(Error{Error::Invalid{fmt::format("codec {} is not {} codec", capability.mime_type,
                                             kind == MediaKind::Audio ? "an audio" : "a video")}});
  }
  if (capability.clock_rate == 0) {
    return std::unexpected(Error{Error::Invalid{fmt::format("codec {} has no clock rate", capability.mime_type)}});
  }
  std::string_view line = capability.sdp_fmtp_line;
  while (!line.empty()) {
    const auto semi = line.find(';');
    const auto param = line.substr(0, semi);
    if (!carriable_parameter(param)) {
      return std::unexpected(
          Error{Error::Invalid{fmt::format("format parameters \"{}\" cannot be carried", capability.sdp_fmtp_line)}});
    }
    line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
  }
  codecs_.push_back(RegisteredCodec{kind, payload_type, capability});
  return {};
}

std::optional<std::string> ice_server_uri(std::string_view url, std::string_view username,
                                          std::string_view credential) {
  const std::string lowered = ascii_lower(url);
  std::string_view scheme;
  for (const std::string_view s : {"stun:", "turn:", "turns:"}) {
    if (lowered.starts_with(s)) scheme = s.substr(0, s.size() - 1);
  }
  if (scheme.empty()) return std::nullopt;
  std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  const auto question = rest.find('?');
  const std::string_view host_port = rest.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
  if (host_port.empty() || host_port.front() == ':' ||
      std::any_of(host_port.begin(), host_port.end(), [](char c) { return c <= ' ' || c >= 127 || c == '@' || c == '/'; })) {
    return std::nullopt;
  }
  if (scheme == "stun") return fmt::format("stun://{}", host_port);
  const std::string userinfo = percent_encode(username) + ":" + percent_encode(credential);
  if (scheme == "turns") return fmt::format("turns://{}@{}", userinfo, host_port);
  std::string transport = "udp";
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const auto param = q.substr(0, amp);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && iequals(param.substr(0, eq), "transport")) {
      transport = ascii_lower(param.substr(eq + 1));
    }
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
  }
  if (transport != "udp" && transport != "tcp") return std::nullopt;
  return fmt::format("turn://{}@{}?transport={}", userinfo, host_port, transport);
}

}  // namespace zarvo_rtc::webrtc
