/*
 * Runs a loopback HTTP or HTTPS server on background threads. The constructor binds a port the
 * kernel picks and starts an accept thread, which gives each connection its own worker thread. A
 * worker reads the request head and takes the path from the request line. Under the shared mutex
 * it counts the hit and copies the matching Route, then writes a head and a body, possibly cut
 * short, and closes. One mutex guards the routes, the hit counts, the list of open sockets and the
 * stop flag. The destructor uses them to unblock, wake and join every thread.
 */
#include "zarvo_test/file_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zarvo_test {

class FileServer::Impl {
 public:
  explicit Impl(std::optional<Tls> tls) {
    // A client that hangs up early must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // With a certificate chain and key the server speaks TLS; url() and serve() choose https over
    // http by whether ctx_ is set.
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("file server: cannot load the TLS certificate");
      }
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address has port 0, so bind takes any free loopback port; getsockname then reads
    // back the port that was chosen.
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("file server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // The accept thread starts last, after ctx_, listen_ and port_ are all set.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock{mu_};
      stopping_ = true;
      // Shutting down each open connection makes a worker blocked in a read or write return, so
      // its thread can end.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    wake_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    // Shutting down the listener makes the blocked accept4 fail and ends accept_loop. Joining it
    // before the workers means workers_ no longer grows while it is joined.
    acceptor_.join();
    ::close(listen_);
    for (auto& t : workers_) t.join();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  void set(const std::string& path, Route route) {
    std::lock_guard lock{mu_};
    routes_[path] = std::move(route);
  }

  std::string url(std::string_view path) const {
    return (ctx_ != nullptr ? "https://localhost:" : "http://localhost:") + std::to_string(port_) + std::string(path);
  }

  std::size_t hits(const std::string& path) const {
    std::lock_guard lock{mu_};
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

 private:
  // One connection's byte stream, plain or TLS.
  struct Stream {
    int fd;
    SSL* ssl = nullptr;
    long read(char* buf, int n) const { return ssl != nullptr ? SSL_read(ssl, buf, n) : ::read(fd, buf, n); }
    // Loops because SSL_write and send may take only part of the data; any zero or negative result
    // ends the answer with false.
    bool write(std::string_view data) const {
      while (!data.empty()) {
        const long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                      : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
  };

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      // Any accept error except an interrupted call ends the loop, including the one caused by the
      // destructor's shutdown of the listener.
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checking stopping_ and recording the fd under one lock means a connection accepted during
      // destruction is either closed here or reached by the destructor's shutdown sweep.
      std::lock_guard lock{mu_};
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Stream s{fd};
    if (ctx_ != nullptr) {
      s.ssl = SSL_new(ctx_);
      SSL_set_fd(s.ssl, fd);
      if (SSL_accept(s.ssl) != 1) {
        finish(s);
        return;
      }
    }
    std::string request;
    char buf[4096];
    // Reads until the blank line that ends the headers, the end of the stream, or about 16 KiB; a
    // request body is never read.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      const long n = s.read(buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The path is the text between the first two spaces, e.g. "GET /a.bin HTTP/1.1" gives
    // "/a.bin". Any method is answered the same way, and a query string stays part of the path
    // that must match a route key.
    const auto sp1 = request.find(' ');
    const auto sp2 = request.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      finish(s);
      return;
    }
    const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Route route;
    {
      std::lock_guard lock{mu_};
      // Every parsed request counts as a hit, including those for unknown paths.
      ++hits_[path];
      auto it = routes_.find(path);
      if (it != routes_.end()) {
        // The Route is copied so the lock is not held while stalling or writing.
        route = it->second;
      } else {
        route.status = 404;
        route.body = "not found";
        route.content_type = "text/plain";
      }
    }
    if (route.stall.count() > 0) {
      std::unique_lock lock{mu_};
      // Wakes when the stall ends or when the destructor sets stopping_ and notifies; a stop
      // closes the connection without any answer.
      wake_.wait_for(lock, route.stall, [this] { return stopping_; });
      if (stopping_) {
        lock.unlock();
        finish(s);
        return;
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " Test\r\n";
    head += "Content-Type: " + route.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    if (route.location) head += "Location: " + *route.location + "\r\n";
    head += "Connection: close\r\n\r\n";
    std::string_view body = route.body;
    if (route.cut_after) body = body.substr(0, *route.cut_after);
    // The body is sent only when the whole head went out.
    if (s.write(head)) s.write(body);
    finish(s);
  }

  // The fd leaves open_ under the lock before it is closed, so the destructor never shuts down a
  // descriptor number the system may have reused.
  void finish(Stream& s) {
    if (s.ssl != nullptr) {
      SSL_shutdown(s.ssl);
      SSL_free(s.ssl);
    }
    std::lock_guard lock{mu_};
    std::erase(open_, s.fd);
    ::close(s.fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::size_t> hits_;
};

FileServer::FileServer(std::optional<Tls> tls) : impl_(std::make_unique<Impl>(std::move(tls))) {}
FileServer::~FileServer() = default;
void FileServer::set(const std::string& path, Route route) { impl_->set(path, std::move(route)); }
std::string FileServer::url(std::string_view path) const { return impl_->url(path); }
std::size_t FileServer::hits(const std::string& path) const { return impl_->hits(path); }

}  // namespace zarvo_test
