#include "caps/http/sockets.h"

#include <sys/socket.h>

#include <algorithm>
#include <functional>

namespace zelk::caps::http {
namespace {

// One end of `fd`, local or peer; nullopt when the kernel names none (a
// socket not connected yet has no peer).
std::optional<policy::AddrPort> endOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return std::nullopt;
  return policy::AddrPort::FromSockaddr(sa);
}

}  // namespace

std::size_t SocketIndex::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

std::optional<SocketIndex::Key> SocketIndex::keyOf(const Ends& ends) {
  Key k{};
  auto* at = k.begin();
  for (const policy::AddrPort* end : {&ends.local, &ends.peer}) {
    if (!end->IsValid() || end->port() == 0) return std::nullopt;
    // As16 spells an IPv4 address as ::ffff:a.b.c.d, just as the IPv6
    // form of it reads; the zone is left out.
    at = std::copy_n(end->addr().As16().begin(), 16, at);
    *at++ = static_cast<std::uint8_t>(end->port() >> 8);
    *at++ = static_cast<std::uint8_t>(end->port() & 0xff);
  }
  return k;
}

void SocketIndex::Opened(int fd) {
  base::MutexLock lock(mu_);
  endsOf_[fd] = std::nullopt;
}

void SocketIndex::Closing(int fd) {
  base::MutexLock lock(mu_);
  auto it = endsOf_.find(fd);
  if (it == endsOf_.end()) return;
  if (it->second) {
    auto [first, last] = byEnds_.equal_range(*it->second);
    for (auto at = first; at != last; ++at) {
      if (at->second == fd) {
        byEnds_.erase(at);
        break;
      }
    }
  }
  endsOf_.erase(it);
}

void SocketIndex::Learn(std::span<const int> fds) {
  if (fds.empty()) return;
  // The kernel is asked under the lock: a socket closed meanwhile has left
  // the index first, so a number reused by a newer socket never gets the old
  // one's ends.
  base::MutexLock lock(mu_);
  for (int fd : fds) {
    auto it = endsOf_.find(fd);
    if (it == endsOf_.end() || it->second) continue;
    auto local = endOf(fd, false);
    auto peer = local ? endOf(fd, true) : std::nullopt;
    if (!peer) continue;
    auto key = keyOf(Ends{*local, *peer});
    if (!key) continue;
    it->second = *key;
    byEnds_.emplace(*key, fd);
  }
}

std::vector<int> SocketIndex::Between(const Ends& ends) const {
  std::vector<int> fds;
  auto key = keyOf(ends);
  if (!key) return fds;
  base::MutexLock lock(mu_);
  auto [first, last] = byEnds_.equal_range(*key);
  for (auto at = first; at != last; ++at) fds.push_back(at->second);
  return fds;
}

SocketIndex& Sockets() {
  static auto* s = new SocketIndex;
  return *s;
}

}  // namespace zelk::caps::http
