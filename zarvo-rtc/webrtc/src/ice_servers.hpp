#pragma once
// ICE servers named by host name reach webrtcbin as address literals: the
// stack looks the names up itself.
//
// Why: given a host name, libnice looks it up on GLib's resolver, whose
// answer is delivered on the ICE thread's main context. A connection closed
// while that lookup runs stops the ICE thread first, so the answer waits on
// a context nobody runs any more, and it holds that context (and its wakeup
// descriptor) for good: one descriptor lost per such teardown. Looked up
// here, a name's lookup belongs to no connection: closing one leaves
// nothing behind, whatever the lookup is doing, and every connection asking
// for the same name shares one lookup.
//
// Connections never wait for a lookup: the offer is made while the engine's
// loop waits for it. A name's first lookup starts when the engine learns its
// ICE servers (look_up_ice_servers), well before viewers join.
//
//   if (auto host = lookup_host(uri)) {
//     if (auto known = address_of(*host); known && *known) use(with_address(uri, **known));
//   }
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo_rtc::webrtc::detail {

// How long an address serves later connections before the name is looked
// up again (servers move rarely); a name that did not resolve is looked up
// again by the next connection that asks, so a network that comes back
// serves the one after it.
inline constexpr int LOOKUP_ANSWER_SECONDS = 60;

// The host name of a "stun://host[:port]" or "turn://user:credential@host[:port]?..."
// URI that the stack looks up before webrtcbin gets the URI; nothing when
// the host is an address already, or for "turns:", whose host name TLS needs
// (webrtcbin gets that URI as it is).
std::optional<std::string> lookup_host(std::string_view uri);

// `uri` with its host replaced by `address` (an IPv6 address in brackets).
std::string with_address(std::string_view uri, std::string_view address);

// What is known now of the host's address: the address, nothing inside when
// the name does not resolve, or nothing at all before its first answer.
// Starts a lookup on a thread of its own when none runs and there is no
// address younger than LOOKUP_ANSWER_SECONDS; never waits for one. One
// lookup per name at a time, whoever asks. When no thread can start, it
// logs why and throws nothing, and the next call for the name tries again.
//
// `answered`, if given, is called once: at once when no lookup starts or
// runs, or when the lookup's thread cannot start (the name then stays as
// unanswered as it was); else from the lookup's thread when the name has its
// answer, and then it must be brief: the program's end waits for a callback
// under way. A lookup that ends once the program has begun to end stays
// silent: it logs nothing and calls nothing, for what its callbacks use may
// be gone.
std::optional<std::optional<std::string>> address_of(const std::string& host, std::function<void()> answered = {});

// How a lookup's thread starts: `run` on a detached thread of its own,
// throwing what std::thread throws when none can start. Tests replace it, to
// make a start fail or to learn when a lookup's thread has ended;
// replace_lookup_start gives back the one it replaced.
using LookupStart = std::function<void(std::function<void()> run)>;
LookupStart replace_lookup_start(LookupStart start);

}  // namespace zarvo_rtc::webrtc::detail
