#pragma once
// A small HTTP(S) server on 127.0.0.1 for tests: fixed answers per path,
// redirects, stalls and bodies cut short. One request per connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo_test {

struct Route {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  // A Location header (for a redirect status).
  std::optional<std::string> location;
  // Waits this long before answering (ends early when the server stops).
  std::chrono::milliseconds stall{0};
  // Sends only this many bytes of the body, then closes; the Content-Length
  // still announces the whole body.
  std::optional<std::size_t> cut_after;

  // 200 with this body.
  static Route ok(std::string body, std::string type = "application/octet-stream") {
    Route r;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
  }
  // A redirect status pointing at `to`.
  static Route redirect(int status, std::string to) {
    Route r;
    r.status = status;
    r.location = std::move(to);
    return r;
  }
  Route stalled(std::chrono::milliseconds d) && {
    stall = d;
    return std::move(*this);
  }
  Route cut(std::size_t n) && {
    cut_after = n;
    return std::move(*this);
  }
};

class FileServer {
 public:
  struct Tls {
    std::filesystem::path cert;  // PEM chain
    std::filesystem::path key;
  };
  // Listens on 127.0.0.1 at a port the system chooses; https with `tls`.
  explicit FileServer(std::optional<Tls> tls = std::nullopt);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Answers GET `path` (starting with '/') with `route`; other paths get 404.
  void set(const std::string& path, Route route);
  // "http(s)://localhost:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  // Requests received for `path` so far.
  std::size_t hits(const std::string& path) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo_test
