/*
 * Checks the listening-port reader against hand-written /proc/net/tcp lines and against this
 * process's own sockets. A listening socket must be found; a socket that is only bound, a
 * connected client's own port and, once closed, the listener itself must not be.
 */
#include "browser/listening.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelk::browser {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Ports are hex ("0016" gives 22) and state 0A is kept while 01 is not. A non-numeric uid, a local
// address with no port, the header and an empty line all give nullopt. The IPv6 row shows the
// longer tcp6 address form.
TEST(ListenLine, ReadsListeningRowsOnly) {
  struct Case {
    std::string line;
    std::optional<ListenRow> want;
  };
  const Case cases[] = {
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", {}},
      {"   0: 0100007F:9756 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123456 1 "
       "0000000000000000 100 0 0 10 0",
       ListenRow{0x9756, 1000, 123456}},
      {"   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 77 1 x",
       ListenRow{22, 0, 77}},
      {"   2: 00000000000000000000000001000000:2382 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000  1001        0 991 1 x",
       ListenRow{0x2382, 1001, 991}},
      // Connected and closing sockets are no listeners.
      {"   3: 0100007F:9756 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 5 1 x", {}},
      {"   4: 0100007F:9756 00000000:0000 0A 00000000:00000000 00:00000000 00000000  bad        0 5 1 x", {}},
      {"   5: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5 1 x", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseListenLine(c.line), c.want) << c.line;
}

// A socket bound to 127.0.0.1 on a port the system picks; -1 on failure.
int Bound(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // sin_port stays 0 from the value-initialisation, so bind lets the system pick a port and
  // getsockname reads back which one it chose.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Uses three loopback sockets: `l` listens, `b` is bound but never listens, and `c` connects to
// `l` and gets a system-chosen local port. Only `l`'s port may appear.
TEST(ListeningPorts, NamesWhatTheProcessListensOn) {
  uint16_t listening = 0, boundOnly = 0;
  int l = Bound(listening);
  int b = Bound(boundOnly);
  ASSERT_GE(l, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(::listen(l, 1), 0);
  // A connection's own port is no listener.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(listening);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in own{};
  socklen_t n = sizeof own;
  ASSERT_EQ(::getsockname(c, reinterpret_cast<sockaddr*>(&own), &n), 0);

  std::vector<std::uint16_t> ports = ListeningPorts(::getpid());
  EXPECT_THAT(ports, Contains(listening));
  EXPECT_THAT(ports, Not(Contains(boundOnly)));
  EXPECT_THAT(ports, Not(Contains(ntohs(own.sin_port))));
  ::close(c);
  ::close(b);
  ::close(l);
  // Once closed, the listener's port must drop out, since the ports are read afresh on each call.
  EXPECT_THAT(ListeningPorts(::getpid()), Not(Contains(listening)));

  // A pid expected not to be running, and pid 0, both give an empty list.
  EXPECT_TRUE(ListeningPorts(0x7ffffff0).empty());
  EXPECT_TRUE(ListeningPorts(0).empty());
}

}  // namespace
}  // namespace zelk::browser
