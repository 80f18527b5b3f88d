// The process-wide index of the clients' sockets against real loopback
// connections: a socket is found by its local port once learned, and a
// closed one is never found again, even when its number comes back for
// another socket.

#include "caps/http/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace zelk::caps::http {
namespace {

// A listener on 127.0.0.1 that the test's sockets connect to.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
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

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return ntohs(a.sin_port);
}

std::vector<int> one(int fd) { return std::vector<int>{fd}; }

TEST(SocketIndexTest, FindsLearnedSocketsByTheirPort) {
  Listener l;
  SocketIndex index;
  int fd = l.Socket();
  const int port = portOf(fd);
  index.Opened(fd);
  EXPECT_TRUE(index.OnPort(port).empty()) << "not learned yet";
  index.Learn(one(fd));
  EXPECT_EQ(index.OnPort(port), one(fd));
  index.Learn(one(fd));
  EXPECT_EQ(index.OnPort(port), one(fd)) << "learned once";
  EXPECT_TRUE(index.OnPort(0).empty());

  // Not bound yet when first asked: learned once it is.
  int later = l.Socket(false);
  index.Opened(later);
  index.Learn(one(later));
  EXPECT_TRUE(index.OnPort(0).empty());
  l.Connect(later);
  index.Learn(one(later));
  EXPECT_EQ(index.OnPort(portOf(later)), one(later));

  // A socket the clients never opened is not theirs to peek at.
  int stranger = l.Socket();
  index.Learn(one(stranger));
  EXPECT_TRUE(index.OnPort(portOf(stranger)).empty());

  for (int s : {fd, later}) index.Closing(s);
  for (int s : {fd, later, stranger}) ::close(s);
}

TEST(SocketIndexTest, AClosedSocketIsForgottenBeforeItsNumberComesBack) {
  Listener l;
  SocketIndex index;
  int fd = l.Socket();
  const int oldPort = portOf(fd);
  index.Opened(fd);
  index.Learn(one(fd));
  index.Closing(fd);

  // The number now names another connection (dup2 closes the old one).
  int fresh = l.Socket();
  ASSERT_EQ(::dup2(fresh, fd), fd);
  ::close(fresh);
  const int newPort = portOf(fd);
  ASSERT_NE(newPort, oldPort);
  index.Opened(fd);
  EXPECT_TRUE(index.OnPort(oldPort).empty()) << "the old port went with the old socket";
  index.Learn(one(fd));
  EXPECT_TRUE(index.OnPort(oldPort).empty());
  EXPECT_EQ(index.OnPort(newPort), one(fd));
  index.Closing(fd);
  EXPECT_TRUE(index.OnPort(newPort).empty());
  ::close(fd);
}

}  // namespace
}  // namespace zelk::caps::http
