// The process-wide index of the clients' sockets against real loopback
// connections: a socket is found by its two ends once learned, never by
// another connection that shares its local port, and a closed one is never
// found again, even when its number comes back for another socket.

#include "caps/http/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::caps::http {
namespace {

// A listener on `ip` (127.0.0.1 unless told) that the test's sockets
// connect to.
class Listener {
 public:
  explicit Listener(const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, ip, &addr_.sin_addr), 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr_;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len), 0);
  }
  ~Listener() { ::close(fd_); }
  // A new socket, connected when `connect`.
  int Socket(bool connect = true) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect) Connect(fd);
    return fd;
  }
  void Connect(int fd) const { EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_), 0); }
  std::uint16_t port() const { return ntohs(addr_.sin_port); }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

// Both ends of a connected socket, as the kernel names them.
Ends endsOf(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof local;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  len = sizeof peer;
  EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  auto l = policy::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&local));
  auto p = policy::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&peer));
  return Ends{l.value_or(policy::AddrPort()), p.value_or(policy::AddrPort())};
}

// Ends as curl spells them: addresses as text.
Ends ends(const char* localIP, int localPort, const char* peerIP, int peerPort) {
  auto end = [](const char* ip, int port) {
    auto a = policy::Addr::Parse(ip);
    EXPECT_TRUE(a) << ip;
    return policy::AddrPort(a.value_or(policy::Addr()), static_cast<std::uint16_t>(port));
  };
  return Ends{end(localIP, localPort), end(peerIP, peerPort)};
}

std::vector<int> one(int fd) { return std::vector<int>{fd}; }

TEST(SocketIndexTest, FindsLearnedSocketsByTheirEnds) {
  Listener l;
  SocketIndex index;
  int fd = l.Socket();
  const Ends at = endsOf(fd);
  index.Opened(fd);
  EXPECT_TRUE(index.Between(at).empty()) << "not learned yet";
  index.Learn(one(fd));
  EXPECT_EQ(index.Between(at), one(fd));
  index.Learn(one(fd));
  EXPECT_EQ(index.Between(at), one(fd)) << "learned once";
  EXPECT_TRUE(index.Between(Ends{}).empty());

  // Not connected yet when first asked: learned once it is.
  int later = l.Socket(false);
  index.Opened(later);
  index.Learn(one(later));
  EXPECT_TRUE(index.Between(Ends{}).empty());
  l.Connect(later);
  index.Learn(one(later));
  EXPECT_EQ(index.Between(endsOf(later)), one(later));

  // A socket the clients never opened is not theirs to peek at.
  int stranger = l.Socket();
  index.Learn(one(stranger));
  EXPECT_TRUE(index.Between(endsOf(stranger)).empty());

  for (int s : {fd, later}) index.Closing(s);
  for (int s : {fd, later, stranger}) ::close(s);
}

TEST(SocketIndexTest, AClosedSocketIsForgottenBeforeItsNumberComesBack) {
  Listener l;
  SocketIndex index;
  int fd = l.Socket();
  const Ends oldEnds = endsOf(fd);
  index.Opened(fd);
  index.Learn(one(fd));
  index.Closing(fd);

  // The number now names another connection (dup2 closes the old one).
  int fresh = l.Socket();
  ASSERT_EQ(::dup2(fresh, fd), fd);
  ::close(fresh);
  const Ends newEnds = endsOf(fd);
  ASSERT_NE(newEnds.local, oldEnds.local);
  index.Opened(fd);
  EXPECT_TRUE(index.Between(oldEnds).empty()) << "the old ends went with the old socket";
  index.Learn(one(fd));
  EXPECT_TRUE(index.Between(oldEnds).empty());
  EXPECT_EQ(index.Between(newEnds), one(fd));
  index.Closing(fd);
  EXPECT_TRUE(index.Between(newEnds).empty());
  ::close(fd);
}

// Connects a new socket from local port `*port` (any when 0, then set to
// the one taken) on `localIP` to `peerIP`:`peerPort`, of the family the
// addresses are spelled in. Every such socket allows its local port to be
// shared, as the kernel does for connections to different peers.
int connectFrom(const char* localIP, std::uint16_t* port, const char* peerIP, std::uint16_t peerPort) {
  const Ends e = ends(localIP, *port, peerIP, peerPort);
  const bool six = e.local.addr().Is6();
  int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  int on = 1, off = 0;
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  if (six) EXPECT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  sockaddr_storage local{}, peer{};
  const unsigned len = e.local.ToSockaddr(&local);
  EXPECT_EQ(e.peer.ToSockaddr(&peer), len);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), len), 0) << std::strerror(errno);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), len), 0) << std::strerror(errno);
  if (*port == 0) *port = endsOf(fd).local.port();
  return fd;
}

TEST(SocketIndexTest, ConnectionsSharingALocalPortAreFoundApart) {
  // Three connections from one local port to three peers; the third is an
  // IPv6 socket speaking IPv4, whose ends the kernel names in IPv6 form.
  Listener a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4");
  std::uint16_t port = 0;
  const int fa = connectFrom("127.0.0.1", &port, "127.0.0.2", a.port());
  const int fb = connectFrom("127.0.0.1", &port, "127.0.0.3", b.port());
  const int fc = connectFrom("::ffff:127.0.0.1", &port, "::ffff:127.0.0.4", c.port());
  ASSERT_NE(port, 0);
  ASSERT_TRUE(endsOf(fc).local.addr().Is4In6());
  SocketIndex index;
  for (int fd : {fa, fb, fc}) index.Opened(fd);
  index.Learn(std::vector<int>{fa, fb, fc});

  struct Case {
    const char* name;
    Ends ends;
    std::vector<int> found;
  };
  const Case cases[] = {
      {"the first peer", ends("127.0.0.1", port, "127.0.0.2", a.port()), {fa}},
      {"the second peer", ends("127.0.0.1", port, "127.0.0.3", b.port()), {fb}},
      {"the IPv6 socket by its IPv4 spelling", ends("127.0.0.1", port, "127.0.0.4", c.port()), {fc}},
      {"IPv4 in IPv6 form", ends("::ffff:127.0.0.1", port, "::ffff:127.0.0.2", a.port()), {fa}},
      {"IPv4 in hexadecimal IPv6 form", ends("::ffff:7f00:1", port, "::ffff:7f00:3", b.port()), {fb}},
      {"the IPv6 socket in its own form", ends("::ffff:127.0.0.1", port, "::ffff:127.0.0.4", c.port()), {fc}},
      {"one peer's address with another's port", ends("127.0.0.1", port, "127.0.0.2", b.port()), {}},
      {"another local address", ends("127.0.0.5", port, "127.0.0.2", a.port()), {}},
      {"another local port", ends("127.0.0.1", port ^ 1, "127.0.0.2", a.port()), {}},
      {"an IPv4-compatible address is not IPv4", ends("::127.0.0.1", port, "::127.0.0.2", a.port()), {}},
      {"no peer port", ends("127.0.0.1", port, "127.0.0.2", 0), {}},
      {"no peer", Ends{ends("127.0.0.1", port, "127.0.0.2", a.port()).local, policy::AddrPort()}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.Between(c.ends), c.found);
  }

  // One connection closing leaves the others on the port where they were.
  index.Closing(fa);
  EXPECT_TRUE(index.Between(endsOf(fa)).empty());
  EXPECT_EQ(index.Between(endsOf(fb)), one(fb));
  for (int fd : {fb, fc}) index.Closing(fd);
  for (int fd : {fa, fb, fc}) ::close(fd);
}

}  // namespace
}  // namespace zelk::caps::http
