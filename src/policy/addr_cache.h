// This machine's addresses and IPv4 broadcast addresses, listed from the
// network interfaces at most once every 5 seconds (on its clock) for the
// whole process.
//
// Thread-safe: callers are serialised on one lock, held during a listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "loop/clock.h"
#include "base/thread_annotations.h"
#include "policy/netip.h"

namespace zelk::policy {

// One address of a network interface. `mask` holds 4 or 16 bytes, or none
// for a bare address.
struct InterfaceAddr {
  Addr addr;
  std::vector<uint8_t> mask;
  bool up = false;
};

// Lists every interface address of this machine (getifaddrs).
base::Result<std::vector<InterfaceAddr>> InterfaceAddrs();

// The IPv4 broadcast address of a network: the address with every host bit
// set. Only IPv4 networks (or IPv4-mapped ones) with a mask shorter than 31
// bits have one; a mask whose ones are not contiguous counts as length 0.
std::optional<Addr> broadcastOf(const InterfaceAddr& network);

class AddrCache {
 public:
  using Loader = std::function<base::Result<std::vector<InterfaceAddr>>()>;

  // How long a listing (or its failure) is trusted.
  static constexpr std::chrono::seconds kTTL{5};

  // A listing's age is read on `clock`; null means the steady clock.
  explicit AddrCache(Loader load, std::shared_ptr<loop::Clock> clock = nullptr);

  // The process-wide cache over InterfaceAddrs().
  static std::shared_ptr<AddrCache> Process();

  // Whether the address is one of this machine's; the listing's error while
  // it cannot be listed. Pass zone-less, unmapped addresses.
  base::Result<bool> isHost(const Addr& addr);
  // Whether the address is the broadcast address of one of this machine's
  // IPv4 networks.
  base::Result<bool> isBroadcast(const Addr& addr);

 private:
  void refreshLocked() ZELK_REQUIRES(mu_);
  void freshenLocked() ZELK_REQUIRES(mu_);

  base::Mutex mu_;
  Loader load_;
  const std::shared_ptr<loop::Clock> clock_;
  bool listed_ ZELK_GUARDED_BY(mu_) = false;
  loop::TimePoint fetched_ ZELK_GUARDED_BY(mu_){};
  std::set<Addr> addrs_ ZELK_GUARDED_BY(mu_);
  std::set<Addr> bcast_ ZELK_GUARDED_BY(mu_);
  base::Error err_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::policy
