#pragma once
// The updater's blocking HTTP client (libcurl): GET over http or https only,
// also across redirects, TLS verified, one deadline for the whole request,
// a bound on the body's size, and any status of 400 or more as an error.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "zarvo_core/format.hpp"

namespace zarvo::update::http {

struct Request {
  std::string url;
  // For the whole request: connect, TLS, redirects, body.
  std::chrono::milliseconds deadline{8000};
  // The body may not be larger.
  std::uint64_t max_bytes = 1 << 20;
  // Trusted roots instead of the system's (tests with their own authority).
  std::optional<std::filesystem::path> ca_file;
};

class Error {
 public:
  // The server answered with a status of 400 or more.
  struct Status {
    std::string url;  // the address that answered
    long code;
    std::optional<std::string> redirected_from;  // the address first asked, after a redirect
    friend bool operator==(const Status&, const Status&) = default;
  };
  // Name resolution, connection, TLS, deadline, a body cut short, ...
  struct Transport {
    std::string text;  // the HTTP client's own text
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  // The body was larger than the request allows.
  struct TooLarge {
    std::uint64_t limit;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // The body could not be stored.
  struct Sink {
    std::error_code error;
    friend bool operator==(const Sink&, const Sink&) = default;
  };

  using Value = std::variant<Status, Transport, TooLarge, Sink>;

  Error(Value v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  const Value& value() const { return value_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Value value_;
};

// "https://x/y: status code 404", "... (redirected from https://x/old)", the
// client's text, "response larger than 1048576 bytes", or the storage error.
std::string to_string(const Error& e);

// Receives the body piece by piece; an error code stops the transfer.
using Sink = std::function<std::error_code(std::span<const char>)>;

// GET `request.url`, the body handed to `sink`. Blocks the calling thread.
std::expected<void, Error> get(const Request& request, const Sink& sink);

// GET `request.url` and return the whole body.
std::expected<std::string, Error> get_text(const Request& request);

}  // namespace zarvo::update::http
