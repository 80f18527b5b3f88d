// Every socket the HTTP clients opened, process-wide, indexed by the
// connection it carries: curl closes a connection long after the request
// that opened it, even after its client is gone, and when a kept connection
// is about to carry another request curl names it only by its two ends
// (addresses as text, and ports).
//
// A connection is keyed by both ends, never by its local port alone: the
// kernel gives one local port to connections with different peers, and a
// lookup must never find another connection's socket. Both ends are held in
// one form (the 16-byte address, an IPv4 one as ::ffff:a.b.c.d, without a
// zone, and the port), so an IPv4 address spelled in IPv6 form names the
// same end; curl's text carries no zone, so two link-local connections that
// differ only by interface are both found.
//
// A socket's ends are learned once, by the request that opened it, when that
// request is about to be sent on it (the connection's first use); a
// connection keeps its ends, so no later request asks the kernel again, and
// a lookup reads only the sockets with those ends.
//
// Thread-safety: every method may be called from any thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "policy/netip.h"

namespace zelk::caps::http {

// A connection's two ends.
struct Ends {
  policy::AddrPort local;
  policy::AddrPort peer;
};

class SocketIndex {
 public:
  // `fd` was just opened; its ends are not known yet.
  void Opened(int fd);
  // `fd` is about to be closed: forgotten before its number can be reused.
  void Closing(int fd);
  // Asks the kernel for both ends of each of `fds` that is still open here
  // and not yet known; one not connected yet stays unknown.
  void Learn(std::span<const int> fds);
  // The open sockets whose ends are `ends` (learned ones only); none when
  // either end has no address or no port.
  std::vector<int> Between(const Ends& ends) const;

 private:
  // Both ends in the one form they are compared in: local address, local
  // port, peer address, peer port (ports big-endian).
  using Key = std::array<std::uint8_t, 36>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static std::optional<Key> keyOf(const Ends& ends);

  mutable base::Mutex mu_;
  // Every open socket, with its ends once learned.
  std::unordered_map<int, std::optional<Key>> endsOf_ ZELK_GUARDED_BY(mu_);
  // The learned ones by their ends. One pair of ends is normally one socket;
  // a multimap still keeps each of two that differ only by zone.
  std::unordered_multimap<Key, int, KeyHash> byEnds_ ZELK_GUARDED_BY(mu_);
};

// The process's index, shared by every client.
SocketIndex& Sockets();

}  // namespace zelk::caps::http
