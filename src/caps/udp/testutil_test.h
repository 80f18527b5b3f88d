// Loopback UDP peers and the page's side of udp records, for the udp tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "caps/udp/record.h"
#include "link/stream.h"

namespace zelk::caps::udp::testutil {

// A UDP socket on 127.0.0.1 and a free port; with `echo`, a thread sends
// every datagram back to its sender until the peer is destroyed.
class LoopbackPeer {
 public:
  // Binds port 0 on loopback so that the kernel picks a free port, then reads that port back with
  // getsockname. On any failure port_ stays 0, so ok() is false.
  explicit LoopbackPeer(bool echo = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    // Asks for a 4 MiB receive buffer to hold bursts of large datagrams; the result is not
    // checked, and the kernel may grant less.
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    port_ = ntohs(a.sin_port);
    if (echo) {
      // The eventfd only wakes the echo thread for shutdown.
      wake_ = ::eventfd(0, EFD_CLOEXEC);
      echoer_ = std::thread([this] { echoLoop(); });
    }
  }
  ~LoopbackPeer() {
    // Wakes and joins the echo thread before closing, so the thread never polls a descriptor
    // already closed.
    if (echoer_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      echoer_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Port 0 is never a bound port, so it marks a failed setup.
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  int echoed() const { return echoed_.load(); }

  bool SendTo(uint16_t port, std::string_view data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // True only when the whole datagram went out in one send.
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
  }
  // The next datagram within `wait` and its source port.
  std::optional<std::pair<std::string, uint16_t>> Recv(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 1 only when the socket is readable; a timeout or an error gives nullopt.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    // 65536 bytes holds any UDP datagram.
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::make_pair(std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port));
  }

 private:
  void echoLoop() {
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // After EINTR every revents is still zero, so the loop just polls again.
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      // The wake is checked first, so shutdown wins over pending datagrams.
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      // Counted whether or not the sendto succeeded.
      ++echoed_;
    }
  }

  int fd_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  // Atomic because the echo thread increments it while the test thread reads it.
  std::atomic<int> echoed_{0};
  std::thread echoer_;
};

// A record as the page reads it.
struct PageRecord {
  int type = 0;
  std::string addr;
  uint16_t port = 0;
  std::string payload;
};

// Loops over short reads; fails only when an error comes with bytes still missing.
inline base::Error readFull(link::Stream& s, uint8_t* p, size_t n) {
  while (n > 0) {
    auto r = s.Read(std::span<uint8_t>(p, n));
    p += r.n;
    n -= r.n;
    // An error that comes with the last needed bytes is ignored; the next read will return it.
    if (n > 0 && r.err) return r.err;
  }
  return {};
}

// The next record from the node, or the error that ended the stream's
// input (base::ErrEOF after the node's END); waits at most 10 s.
inline base::Result<PageRecord> ReadPageRecord(link::Stream& s) {
  // One deadline covers the whole record, not each read.
  s.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  uint8_t head[3];
  if (auto err = readFull(s, head, 3)) return err;
  PageRecord r{.type = head[0]};
  r.addr.resize(static_cast<size_t>(head[1] << 8 | head[2]));
  if (auto err = readFull(s, reinterpret_cast<uint8_t*>(r.addr.data()), r.addr.size())) return err;
  uint8_t mid[6];
  if (auto err = readFull(s, mid, 6)) return err;
  r.port = static_cast<uint16_t>(mid[0] << 8 | mid[1]);
  // The 32-bit big-endian payload length; the top bytes are shifted as size_t so that they cannot
  // overflow int.
  r.payload.resize(static_cast<size_t>(mid[2]) << 24 | static_cast<size_t>(mid[3]) << 16 | mid[4] << 8 | mid[5]);
  if (auto err = readFull(s, reinterpret_cast<uint8_t*>(r.payload.data()), r.payload.size())) return err;
  return r;
}

// A datagram record as bytes ready for Stream::Write, built by the same encoder the node uses.
inline std::string Datagram(std::string_view addr, uint16_t port, std::string_view payload) {
  auto v = Record(kDatagram, addr, port,
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return std::string(v.begin(), v.end());
}

}  // namespace zelk::caps::udp::testutil
