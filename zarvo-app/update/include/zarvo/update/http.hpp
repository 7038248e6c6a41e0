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

#include "zarvo/update/error.hpp"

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

// A request fails with the updater's own error: Status, Transport, TooLarge,
// or Io for a body the sink could not store.

// Receives the body piece by piece; an error code stops the transfer.
using Sink = std::function<std::error_code(std::span<const char>)>;

// GET `request.url`, the body handed to `sink`. Blocks the calling thread.
std::expected<void, Error> get(const Request& request, const Sink& sink);

// GET `request.url` and return the whole body.
std::expected<std::string, Error> get_text(const Request& request);

}  // namespace zarvo::update::http
