// Every socket the HTTP clients opened, process-wide, indexed by its local
// port: curl closes a connection long after the request that opened it,
// even after its client is gone, and when a kept connection is about to
// carry another request curl names it only by its local port.
//
// A socket's port is learned once, by the request that opened it, when that
// request is about to be sent on it (the connection's first use); a
// connection keeps its port, so no later request asks the kernel again, and
// a lookup reads only the sockets on that port.
//
// Thread-safety: every method may be called from any thread at once.
#pragma once

#include <span>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace zelk::caps::http {

class SocketIndex {
 public:
  // `fd` was just opened; its port is not known yet.
  void Opened(int fd);
  // `fd` is about to be closed: forgotten before its number can be reused.
  void Closing(int fd);
  // Asks the kernel for the local port of each of `fds` that is still open
  // here and not yet known; one not bound yet stays unknown.
  void Learn(std::span<const int> fds);
  // The open sockets whose local port is `port` (learned ones only).
  std::vector<int> OnPort(int port) const;

 private:
  mutable base::Mutex mu_;
  // Every open socket, with its local port; 0 until learned.
  std::unordered_map<int, int> portOf_ ZELK_GUARDED_BY(mu_);
  // The learned ones by port. Sockets to different peers may share a port.
  std::unordered_multimap<int, int> onPort_ ZELK_GUARDED_BY(mu_);
};

// The process's index, shared by every client.
SocketIndex& Sockets();

}  // namespace zelk::caps::http
