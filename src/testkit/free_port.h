// Ports for the servers of other programs that tests start (a browser, a
// web or TURN server): they bind the port themselves, so it is only chosen
// here, and another process may still take it first.
//
// Thread-safety: safe from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace zelk::testkit {

namespace internal {
inline bool Bindable(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace internal

// A port of 127.0.0.1 free for TCP (and with `udp` for UDP too) a moment
// ago; 0 when none could be found. Drawn at random below the range the
// system takes ports for outgoing connections from, so that the connections
// of this and every other process leave it alone, and test binaries run side
// by side seldom draw the same one.
inline int FreePort(bool udp = false) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto port = static_cast<std::uint16_t>(pick(rng));
    if (internal::Bindable(SOCK_STREAM, port) && (!udp || internal::Bindable(SOCK_DGRAM, port))) return port;
  }
  return 0;
}

}  // namespace zelk::testkit
