#include "caps/http/sockets.h"

#include <sys/socket.h>

#include "policy/netip.h"

namespace zelk::caps::http {
namespace {

// The local port of `fd`; 0 when it has none.
int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  auto ap = policy::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  return ap ? ap->port() : 0;
}

}  // namespace

void SocketIndex::Opened(int fd) {
  base::MutexLock lock(mu_);
  portOf_[fd] = 0;
}

void SocketIndex::Closing(int fd) {
  base::MutexLock lock(mu_);
  auto it = portOf_.find(fd);
  if (it == portOf_.end()) return;
  if (it->second != 0) {
    auto [first, last] = onPort_.equal_range(it->second);
    for (auto at = first; at != last; ++at) {
      if (at->second == fd) {
        onPort_.erase(at);
        break;
      }
    }
  }
  portOf_.erase(it);
}

void SocketIndex::Learn(std::span<const int> fds) {
  if (fds.empty()) return;
  // The kernel is asked under the lock: a socket closed meanwhile has left
  // the index first, so a number reused by a newer socket never gets the old
  // one's port.
  base::MutexLock lock(mu_);
  for (int fd : fds) {
    auto it = portOf_.find(fd);
    if (it == portOf_.end() || it->second != 0) continue;
    int port = localPort(fd);
    if (port == 0) continue;
    it->second = port;
    onPort_.emplace(port, fd);
  }
}

std::vector<int> SocketIndex::OnPort(int port) const {
  std::vector<int> fds;
  if (port == 0) return fds;
  base::MutexLock lock(mu_);
  auto [first, last] = onPort_.equal_range(port);
  for (auto at = first; at != last; ++at) fds.push_back(at->second);
  return fds;
}

SocketIndex& Sockets() {
  static auto* s = new SocketIndex;
  return *s;
}

}  // namespace zelk::caps::http
