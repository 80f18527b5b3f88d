// The peers of one udp socket: the destinations the page has sent to, the
// only sources whose datagrams are relayed back. Bounded, least recently
// used first out.
//
// Thread-safety: none; the owning session touches it from its strand only.
#ifndef ZELK_CAPS_UDP_PEERS_H_
#define ZELK_CAPS_UDP_PEERS_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>

#include "policy/netip.h"

namespace zelk::caps::udp {

// How many peers one socket remembers.
inline constexpr size_t kMaxPeers = 4096;

struct Peer {
  policy::Addr addr;
  uint16_t port = 0;
  friend auto operator<=>(const Peer&, const Peer&) = default;
};

class PeerTable {
 public:
  explicit PeerTable(size_t limit = kMaxPeers) : limit_(limit) {}

  // What Remember did, for a RollBack.
  struct Remembered {
    bool isNew = false;
    std::optional<Peer> evicted;
  };

  // Enters `p` as the most recently used peer when it is not known yet,
  // evicting the least recently used one when the table is full. A known
  // peer is left where it is (see MarkUsed).
  Remembered Remember(const Peer& p);
  // Undoes a Remember of a new peer: `p` leaves, and the peer evicted for
  // it comes back as the least recently used.
  void RollBack(const Peer& p, const Remembered& r);
  // Makes `p`, when known, the most recently used.
  void MarkUsed(const Peer& p);
  bool Known(const Peer& p) const { return index_.contains(p); }
  size_t Size() const { return index_.size(); }

 private:
  const size_t limit_;
  std::list<Peer> order_;  // least recently used first
  std::map<Peer, std::list<Peer>::iterator> index_;
};

}  // namespace zelk::caps::udp

#endif  // ZELK_CAPS_UDP_PEERS_H_
