/*
 * Performs one HTTP GET with libcurl and streams the body to a caller's Sink, within limits on
 * protocols, redirects, time and size, and with TLS verification. get_text collects the body into
 * a string. A Transfer passed to the write callback records the byte count and why the callback
 * stopped. After the transfer, errors are chosen in a fixed order: HTTP status, then the
 * callback's reason, then curl's size limit, then any other curl error.
 */
#include "zarvo/update/http.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "zarvo/update/version.hpp"

namespace zarvo::update::http {
namespace {

// A manifest or archive moved more often than this is a loop, not a move.
constexpr long MAX_REDIRECTS = 10;

// curl_global_init is not thread-safe, so it runs exactly once whatever thread calls first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared between get and on_body through CURLOPT_WRITEDATA and lives on get's stack for the whole
// transfer.
struct Transfer {
  CURL* curl = nullptr;
  const Sink* sink = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  std::optional<Error> stopped;  // why the write callback ended the transfer
};

// Whether the response being received is a failure status.
std::optional<Error> status_error(CURL* curl, const std::string& first_url) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  // With redirects followed, this is the final response's code, so only 400 and above count.
  if (code < 400) return std::nullopt;
  const char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  long redirects = 0;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  // The effective URL is the one after redirects; the first URL stands in when curl gives none.
  Error::Status s{effective != nullptr ? effective : first_url, code, std::nullopt};
  if (redirects > 0) s.redirected_from = first_url;
  return Error{std::move(s)};
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  // The body of an error response never reaches the sink.
  if (code >= 400) return CURL_WRITEFUNC_ERROR;  // reported as the status after the transfer
  t.received += n;
  // With max_bytes 1000, chunks of 600 and 500 bring the count to 1100, and the second chunk is
  // refused before the sink sees it.
  if (t.received > t.max_bytes) {
    t.stopped = Error{Error::TooLarge{t.max_bytes}};
    return CURL_WRITEFUNC_ERROR;
  }
  // A nonzero error_code from the sink stops the transfer as Io.
  if (const std::error_code ec = (*t.sink)(std::span<const char>(data, n))) {
    t.stopped = Error{Error::Io{ec}};
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

std::expected<void, Error> get(const Request& request, const Sink& sink) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{curl_easy_init(), curl_easy_cleanup};
  if (!curl) return std::unexpected(Error{Error::Transport{"cannot start an HTTP request"}});
  CURL* c = curl.get();
  Transfer t{c, &sink, request.max_bytes, 0, std::nullopt};
  char message[CURL_ERROR_SIZE] = {};
  const std::string agent = fmt::format("zarvo/{}", CURRENT_VERSION);
  // The deadline's count is used as milliseconds, for the whole transfer and for the connect
  // alike.
  const long deadline_ms = static_cast<long>(request.deadline.count());

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Only http and https are allowed, for the first request and for every redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, deadline_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, deadline_ms);
  // Keeps curl from using signals for timeouts, which matters on a worker thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // A declared Content-Length above the cap fails at once with CURLE_FILESIZE_EXCEEDED; undeclared
  // sizes are caught in on_body.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // Status comes first, because a refused error body also makes curl report a write error.
  if (auto status = status_error(c, request.url)) return std::unexpected(std::move(*status));
  if (t.stopped) return std::unexpected(std::move(*t.stopped));
  if (rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(Error{Error::TooLarge{request.max_bytes}});
  if (rc != CURLE_OK) {
    // curl's detailed buffer is preferred; when it is empty, the generic text for the code is
    // used.
    std::string text = message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(rc));
    return std::unexpected(Error{Error::Transport{std::move(text)}});
  }
  return {};
}

std::expected<std::string, Error> get_text(const Request& request) {
  std::string body;
  auto r = get(request, [&](std::span<const char> piece) {
    body.append(piece.data(), piece.size());
    return std::error_code{};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return body;
}

}  // namespace zarvo::update::http
