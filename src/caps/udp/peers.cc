/*
 * Keeps each peer twice, in a recency list with the least recently used at the front and in a map
 * to its list node, and every method updates both.
 */
#include "caps/udp/peers.h"

namespace zelk::caps::udp {

PeerTable::Remembered PeerTable::Remember(const Peer& p) {
  if (index_.contains(p)) return {};
  Remembered r{.isNew = true};
  // With a zero limit the peer counts as new but nothing is stored.
  if (limit_ == 0) return r;
  if (index_.size() >= limit_) {
    r.evicted = order_.front();
    index_.erase(order_.front());
    order_.pop_front();
  }
  index_.emplace(p, order_.insert(order_.end(), p));
  return r;
}

void PeerTable::RollBack(const Peer& p, const Remembered& r) {
  if (!r.isNew) return;
  if (auto it = index_.find(p); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  // The evicted peer comes back at the front, next to go, unless it was entered again in the
  // meantime.
  if (r.evicted && !index_.contains(*r.evicted)) {
    index_.emplace(*r.evicted, order_.insert(order_.begin(), *r.evicted));
  }
}

void PeerTable::MarkUsed(const Peer& p) {
  if (auto it = index_.find(p); it != index_.end()) order_.splice(order_.end(), order_, it->second);
}

}  // namespace zelk::caps::udp
