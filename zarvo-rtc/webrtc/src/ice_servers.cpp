#include "ice_servers.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "zarvo_core/log.hpp"

namespace zarvo_rtc::webrtc::detail {
namespace {

struct HostSpan {
  std::size_t at = 0;
  std::size_t size = 0;
};

// Where the host sits in "scheme://[userinfo@]host[:port][?query]".
std::optional<HostSpan> host_span(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(uri.find_first_of("/?", authority), uri.size());
  const auto at_sign = uri.rfind('@', authority_end - 1);
  const std::size_t host = at_sign == std::string_view::npos || at_sign < authority ? authority : at_sign + 1;
  if (host < authority_end && uri[host] == '[') {
    const auto close = uri.find(']', host);
    if (close == std::string_view::npos || close >= authority_end) return std::nullopt;
    return HostSpan{host, close + 1 - host};
  }
  const std::size_t host_end = std::min(uri.find(':', host), authority_end);
  if (host_end == host) return std::nullopt;
  return HostSpan{host, host_end - host};
}

bool is_address(const std::string& host) {
  unsigned char bytes[16];
  return host.starts_with('[') || ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// The system's answer: its first IPv4 address, else its first address. One
// literal is all the ICE agent takes, and it sends its STUN requests only
// from local addresses of the server's family; the candidates that need a
// server-reflexive address are the ones behind an IPv4 NAT.
std::optional<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = pick->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  const bool ok = ::inet_ntop(pick->ai_family, bytes, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  if (!ok) return std::nullopt;
  return std::string(text);
}

constexpr std::string_view LOG_TARGET = "zarvo_rtc::peer";

struct Answer {
  bool pending = false;
  std::vector<std::function<void()>> waiting;  // while pending
  std::optional<std::chrono::steady_clock::time_point> answered;
  std::optional<std::string> address;
};

void start_detached(std::function<void()> run) { std::thread(std::move(run)).detach(); }

struct Lookups {
  std::mutex mutex;
  std::map<std::string, Answer> answers;
  LookupStart start = start_detached;
  // Set when the program has begun to end (EndWatch): a lookup that ends
  // after that stays silent.
  bool ending = false;
  // Lookup threads past their answer and not yet done with their log line
  // and callbacks; the end waits until none is (`quiet`).
  int speaking = 0;
  std::condition_variable quiet;
};

// Never destroyed: a lookup thread may still end after the program's
// statics are gone.
Lookups& lookups() {
  static auto* all = new Lookups;
  return *all;
}

// The program's end as the lookups see it. A lookup blocks in the system's
// resolver for as long as the network makes it, and nothing can cancel it,
// so the end does not wait for the lookups themselves: one that ends after
// the program's statics have begun to go touches nothing but the table
// above, which is never destroyed.
//
// The watch is a function-local static made by the first address_of, and
// its constructor fetches the logger first. Statics are destroyed in the
// reverse order of their making, so its destructor runs before spdlog's
// registry of loggers goes, and before every static made before that first
// call (what a caller's callbacks may use). It marks the end under
// the table's lock, so that no lookup starts to speak after it, and waits
// for those speaking at that moment: their resolver's wait is over, and a
// log line and a few callbacks hold the end up for no time worth counting.
class EndWatch {
 public:
  EndWatch() { zarvo_core::log::get(LOG_TARGET); }
  ~EndWatch() {
    auto& all = lookups();
    std::unique_lock lock(all.mutex);
    all.ending = true;
    all.quiet.wait(lock, [&] { return all.speaking == 0; });
  }
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;
};

// A lookup's thread. After the program has begun to end it neither logs nor
// calls back, and it leaves the callbacks in the table, unrun and not even
// destroyed: their captures may reach objects that are gone, and the table
// keeps them reachable, so no leak checker counts them.
void look_up(const std::string& host) {
  auto address = resolve(host);
  const bool resolves = address.has_value();
  auto& all = lookups();
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(all.mutex);
    if (all.ending) return;
    Answer& answer = all.answers[host];
    answer.pending = false;
    answer.answered = std::chrono::steady_clock::now();
    answer.address = std::move(address);
    waiting.swap(answer.waiting);
    ++all.speaking;
  }
  if (!resolves) zarvo_core::log::get(LOG_TARGET)->debug("ICE server {} does not resolve", host);
  for (auto& call : waiting) call();
  waiting.clear();  // their captures go while the program's statics are still there
  std::lock_guard lock(all.mutex);
  if (--all.speaking == 0) all.quiet.notify_all();
}

}  // namespace

std::optional<std::string> lookup_host(std::string_view uri) {
  if (!uri.starts_with("stun://") && !uri.starts_with("turn://")) return std::nullopt;
  const auto span = host_span(uri);
  if (!span) return std::nullopt;
  std::string host(uri.substr(span->at, span->size));
  if (is_address(host)) return std::nullopt;
  return host;
}

std::string with_address(std::string_view uri, std::string_view address) {
  const auto span = host_span(uri);
  if (!span) return std::string(uri);
  const bool v6 = address.find(':') != std::string_view::npos;
  std::string out(uri.substr(0, span->at));
  out += v6 ? "[" + std::string(address) + "]" : std::string(address);
  out += uri.substr(span->at + span->size);
  return out;
}

std::optional<std::optional<std::string>> address_of(const std::string& host, std::function<void()> answered) {
  static const EndWatch end_watch;
  auto& all = lookups();
  std::unique_lock lock(all.mutex);
  Answer& answer = all.answers[host];
  std::optional<std::optional<std::string>> known;
  if (answer.answered) known = answer.address;
  const bool fresh = answer.answered && answer.address &&
                     std::chrono::steady_clock::now() - *answer.answered < std::chrono::seconds(LOOKUP_ANSWER_SECONDS);
  if (fresh && !answer.pending) {
    lock.unlock();
    if (answered) answered();
    return known;
  }
  if (answered) answer.waiting.push_back(std::move(answered));
  if (answer.pending) return known;
  answer.pending = true;
  const LookupStart start = all.start;
  lock.unlock();
  // A thread of its own: the system's resolver blocks, for as long as the
  // network makes it (seconds when no name server answers), and nobody may
  // wait for it. It holds nothing of any connection.
  try {
    start([host] { look_up(host); });
    return known;
  } catch (const std::exception& e) {
    // No thread, no lookup. The name is not left pending, so the next call
    // for it starts a lookup again. Whoever waits for this one is called now,
    // as when no lookup starts, and finds the name as unanswered as before:
    // kept for a retry that only a later call would start, a callback could
    // wait for good (the engine's look-up of its servers counts its names'
    // answers down to one call).
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard again(all.mutex);
      Answer& failed = all.answers[host];
      failed.pending = false;
      waiting.swap(failed.waiting);
    }
    zarvo_core::log::get(LOG_TARGET)->warn("ICE server {} not looked up: {}", host, e.what());
    for (auto& call : waiting) call();
    return known;
  }
}

LookupStart replace_lookup_start(LookupStart start) {
  auto& all = lookups();
  std::lock_guard lock(all.mutex);
  std::swap(all.start, start);
  return start;
}

}  // namespace zarvo_rtc::webrtc::detail
