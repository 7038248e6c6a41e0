#include "name_server.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zarvo_rtc::webrtc::testing {

std::string own_namespaces() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return "needs namespaces of its own (unshare -m -n, as root)";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make its mounts private";
  char path[] = "/tmp/zarvo-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "cannot write a resolv.conf";
  ::close(fd);
  // One try with a long wait: a held query stays pending until released.
  std::ofstream(path) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  const bool mounted = ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);  // the mount keeps the file
  if (!mounted) return "cannot mount its own resolv.conf";
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &lo) == 0);
  if (s >= 0) ::close(s);
  return up ? "" : "cannot bring loopback up";
}

int udp_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

NameServer::NameServer() : fd_(udp_socket(53)) {
  if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

NameServer::~NameServer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool NameServer::asked(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return asked_.contains(name); });
}

void NameServer::release(const std::string& name, bool exists) {
  std::lock_guard lock(mutex_);
  released_[name] = exists;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->name == name) {
      answer(*it, exists);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

void NameServer::serve() {
  for (;;) {
    Query q;
    q.bytes.resize(512);
    socklen_t length = sizeof q.from;
    const ssize_t n = ::recvfrom(fd_, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &length);
    std::lock_guard lock(mutex_);
    if (stop_ || n <= 0) return;
    q.bytes.resize(static_cast<std::size_t>(n));
    if (!parse(q)) continue;
    asked_.insert(q.name);
    changed_.notify_all();
    if (const auto it = released_.find(q.name); it != released_.end()) {
      answer(q, it->second);
    } else {
      held_.push_back(std::move(q));
    }
  }
}

bool NameServer::parse(Query& q) {
  std::size_t at = 12;
  if (q.bytes.size() < at) return false;
  while (at < q.bytes.size() && q.bytes[at] != 0) {
    const std::size_t label = q.bytes[at];
    if (at + 1 + label > q.bytes.size()) return false;
    if (!q.name.empty()) q.name += '.';
    q.name.append(reinterpret_cast<const char*>(&q.bytes[at + 1]), label);
    at += 1 + label;
  }
  if (at + 5 > q.bytes.size()) return false;
  q.type = static_cast<std::uint16_t>(q.bytes[at + 1] << 8 | q.bytes[at + 2]);
  q.bytes.resize(at + 5);
  return true;
}

void NameServer::answer(const Query& q, bool exists) const {
  std::vector<std::uint8_t> reply = q.bytes;
  const bool with_address = exists && q.type == 1;
  reply[2] = 0x84 | (q.bytes[2] & 0x01);    // a response, authoritative, recursion as asked
  reply[3] = 0x80 | (exists ? 0x00 : 0x03);  // recursion available; no error or no such name
  reply[4] = 0;
  reply[5] = 1;  // one question
  reply[6] = 0;
  reply[7] = with_address ? 1 : 0;
  for (std::size_t i = 8; i < 12; ++i) reply[i] = 0;
  if (with_address) {
    // The question's name (by pointer), A, IN, 60 s, four bytes: 127.0.0.1.
    const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    reply.insert(reply.end(), std::begin(record), std::end(record));
  }
  ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
}

}  // namespace zarvo_rtc::webrtc::testing
