// Loopback servers, byte helpers and a log recorder for the tcp tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "link/reset_error.h"
#include "link/stream.h"
#include "testkit/log_lines.h"

namespace zelk::caps::tcp::testutil {

using Lines = testkit::LogLines;

// A socket address for `ip` ("127.0.0.1" or "::1") and `port`.
inline socklen_t sockaddrOf(const char* ip, uint16_t port, sockaddr_storage* ss) {
  *ss = {};
  if (std::strchr(ip, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip, &a->sin6_addr) != 1) return 0;
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  if (::inet_pton(AF_INET, ip, &a->sin_addr) != 1) return 0;
  return sizeof *a;
}

inline uint16_t portOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A socket bound to a free loopback port with no listener: connects to it
// are refused. Holding it keeps the port from being taken.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = sockaddrOf("127.0.0.1", 0, &ss);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) port_ = portOf(fd_);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The reset reason of a refused Open.
inline std::string refusal(const base::Result<std::shared_ptr<link::Stream>>& s) {
  if (s.ok()) return "<opened>";
  const auto* r = base::As<link::ResetError>(s.error());
  return r ? r->Reason() : "<not a reset: " + s.error().Text() + ">";
}

// This process's threads and open descriptors, from /proc.
inline int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

inline int fdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Reads until the end of input, an error or 20 s of silence; `ended` tells
// whether the end or an error (not the silence) stopped it.
inline std::string ReadAll(int fd, bool* ended = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 20000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (ended) *ended = false;
      return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (ended) *ended = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Echoes until the end of input, then closes.
inline void Echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

// Reads a stream to its end: the bytes and the error that ended the reads.
inline std::pair<std::string, base::Error> ReadAll(link::Stream& s) {
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto r = s.Read(buf);
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) return {out, r.err};
  }
}

// A TCP server on a loopback address and a free port; runs `serve` for each
// accepted connection on a thread of its own and closes the connection after
// it. `rcvbuf`, when set, shrinks the connections' receive buffers. The
// destructor shuts down the connections still being served and waits for
// their handlers.
class LoopbackServer {
 public:
  LoopbackServer(const char* ip, std::function<void(int fd)> serve, int rcvbuf = 0) : serve_(std::move(serve)) {
    sockaddr_storage ss;
    socklen_t len = sockaddrOf(ip, 0, &ss);
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 64) != 0) return;
    port_ = portOf(fd_);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    accepter_ = std::jthread([this] { acceptLoop(); });
  }
  ~LoopbackServer() {
    if (wake_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
    if (accepter_.joinable()) accepter_.join();
    {
      // Handlers still waiting on their clients end now rather than hold
      // the test up.
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    Join();
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

  // Waits for the connections accepted so far to be served.
  void Join() {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    tasks.clear();
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      ++accepted_;
      conns_.push_back(c);
      tasks_.emplace_back([this, c] {
        serve_(c);
        {
          // Off the list before it closes, so the destructor never shuts
          // down a descriptor number already reused.
          std::lock_guard lock(mu_);
          std::erase(conns_, c);
        }
        ::close(c);
      });
    }
  }

  std::function<void(int)> serve_;
  int fd_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  int accepted_ = 0;
  std::vector<int> conns_;
  std::vector<std::jthread> tasks_;
  std::jthread accepter_;
};

}  // namespace zelk::caps::tcp::testutil
