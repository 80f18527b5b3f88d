// A listening socket on 127.0.0.1 for benchmarks' reference servers, with a
// thread per accepted connection: the reference must not share zelk's event
// loop or its costs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/run.h"

namespace zelk::bench {

// A listening socket on 127.0.0.1 whose accepted connections go to `serve`
// on a thread each; a connection's thread ends when `serve` returns or the
// server is destroyed.
class ThreadServer {
 public:
  explicit ThreadServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4096) != 0) Die("server: bind");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        tasks_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~ThreadServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : tasks_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/x", port_); }

  static bool Send(int c, std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(c, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> tasks_;
  std::thread accepter_;
};

}  // namespace zelk::bench
