// A multicast DNS responder for tests: it listens on 127.0.0.1 only and
// answers A queries for one name, the way a browser's responder answers a
// one-shot query.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zelk::rtc::testing {

class FakeMdnsResponder {
 public:
  // Binding loopback with port 0 lets the kernel choose a free port, which getsockname then reads
  // back for Address().
  FakeMdnsResponder(std::string name, std::string address) : name_(std::move(name)), address_(std::move(address)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The stop request is seen within one 50 ms poll, and the join ensures Serve is no longer using
  // the socket before it is closed.
  ~FakeMdnsResponder() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

  // The response a browser gives: the question's name with one A record.
  static std::vector<std::uint8_t> Response(const std::string& name, const std::string& address) {
    // A fixed 12-byte header, followed by the question's name in label form.
    std::vector<std::uint8_t> r = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    std::size_t start = 0;
    // Each dot-separated label goes out as its length and then its bytes. For "abc.local" this
    // pushes 3 "abc", then 5 "local", and stops when start reaches 10.
    while (start <= name.size()) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      r.push_back(static_cast<std::uint8_t>(dot - start));
      r.insert(r.end(), name.begin() + start, name.begin() + dot);
      start = dot + 1;
    }
    // The zero byte ends the name. The record's fixed fields and the four address bytes follow.
    r.push_back(0);
    std::uint8_t ip[4];
    inet_pton(AF_INET, address.c_str(), ip);
    for (std::uint8_t b : {0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4}) r.push_back(b);
    r.insert(r.end(), ip, ip + 4);
    return r;
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop notice a stop request.
      if (poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Anything no longer than the 12-byte header has no question to read.
      if (n <= 12) continue;
      // Answer only queries that ask for our name.
      std::string asked;
      // Rebuilds the dotted name from its labels, starting after the header, until the zero length
      // byte or the end of the datagram.
      for (std::size_t i = 12; i < static_cast<std::size_t>(n) && buf[i] != 0; i += buf[i] + 1) {
        if (!asked.empty()) asked.push_back('.');
        asked.append(reinterpret_cast<const char*>(&buf[i + 1]), buf[i]);
      }
      if (asked != name_) continue;
      // Atomic because the test thread reads the count while Serve updates it.
      ++queries_;
      auto r = Response(name_, address_);
      // The answer goes straight back to the querier's address and port.
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::string name_;
  std::string address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::jthread thread_;
};

}  // namespace zelk::rtc::testing
