/*
 * Reads this machine's interface addresses through getifaddrs into InterfaceAddr records.
 * broadcastOf turns an IPv4 address and its mask into that network's broadcast address. AddrCache
 * keeps one set of host addresses and one of broadcast addresses behind its mutex. Either query
 * refreshes both sets first when they are older than kTTL. A failed listing is kept and returned
 * for the same span.
 */
#include "policy/addr_cache.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zelk::policy {
namespace {

// Copies the address bytes of a netmask sockaddr, 4 for IPv4 and 16 for IPv6; a null mask or any
// other family gives an empty vector.
std::vector<uint8_t> maskBytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    // It is copied into a local struct instead of cast, so the read needs no alignment of the
    // sockaddr.
    std::memcpy(&in, sa, sizeof in);
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &in.sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::vector<uint8_t> out(16);
    std::memcpy(out.data(), &in6.sin6_addr, 16);
    return out;
  }
  return {};
}

// The prefix length of a 4-byte mask; 0 when its ones are not contiguous.
int maskLength(const uint8_t* m) {
  uint32_t v = uint32_t{m[0]} << 24 | uint32_t{m[1]} << 16 | uint32_t{m[2]} << 8 | m[3];
  int ones = 0;
  while (ones < 32 && (v & (0x80000000u >> ones))) ++ones;
  // Zero ones is special because shifting a 32-bit value by 32 is undefined. For example
  // 0xffffff00 gives 24 ones and equals its expected mask, so the result is 24. For 0xff00ff00 the
  // count is 8, but 0xff000000 differs from the mask, so the result is 0.
  uint32_t expect = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return v == expect ? ones : 0;
}

}  // namespace

base::Result<std::vector<InterfaceAddr>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::FromErrno(errno, "list interface addresses");
  std::vector<InterfaceAddr> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    auto addr = Addr::FromSockaddr(it->ifa_addr);
    // Entries whose address FromSockaddr does not accept, such as ones with no address, are
    // skipped.
    if (!addr) continue;
    out.push_back({*addr, maskBytes(it->ifa_netmask), (it->ifa_flags & IFF_UP) != 0});
  }
  // The list is freed before returning; every kept value has already been copied out of it.
  freeifaddrs(list);
  return out;
}

std::optional<Addr> broadcastOf(const InterfaceAddr& network) {
  Addr a = network.addr.Unmap();
  if (!a.Is4() || (network.mask.size() != 4 && network.mask.size() != 16)) return std::nullopt;
  // A 16-byte mask for an IPv4-mapped address carries the IPv4 mask in its last four bytes.
  const uint8_t* m = network.mask.data() + (network.mask.size() - 4);
  int len = maskLength(m);
  // Masks of /31 and /32 leave fewer than two host bits and have no broadcast address.
  if (len >= 31) return std::nullopt;
  auto b = a.As4();
  for (int k = 0; k < 4; ++k) b[k] |= static_cast<uint8_t>(~m[k]);
  // A non-contiguous mask counts as length 0: every bit is a host bit.
  if (len == 0) b = {255, 255, 255, 255};
  return Addr::V4(b);
}

AddrCache::AddrCache(Loader load, std::shared_ptr<loop::Clock> clock)
    : load_(std::move(load)), clock_(std::move(clock)) {}

std::shared_ptr<AddrCache> AddrCache::Process() {
  // A function-local static is built once, thread-safely, and shared by every caller for the life
  // of the process.
  static const auto cache = std::make_shared<AddrCache>(InterfaceAddrs);
  return cache;
}

void AddrCache::refreshLocked() {
  // The time is recorded before the load, so a failed listing is also kept for a full kTTL before
  // it is retried.
  fetched_ = loop::Now(clock_);
  listed_ = true;
  auto listing = load_();
  addrs_.clear();
  bcast_.clear();
  if (!listing.ok()) {
    err_ = listing.error();
    return;
  }
  for (const auto& ifa : *listing) {
    // Stored unmapped and without zone, so only lookups with such plain addresses can match.
    addrs_.insert(ifa.addr.Unmap().WithZone({}));
    // Bare addresses have no network and so no broadcast.
    if (!ifa.mask.empty()) {
      if (auto b = broadcastOf(ifa)) bcast_.insert(*b);
    }
  }
  // A success clears an error cached by an earlier listing.
  err_ = {};
}

void AddrCache::freshenLocked() {
  // Relists on the first query or once the listing is kTTL old; exactly 5 s counts as expired.
  if (!listed_ || loop::Now(clock_) - fetched_ >= kTTL) refreshLocked();
}

base::Result<bool> AddrCache::isHost(const Addr& addr) {
  base::MutexLock lock(mu_);
  freshenLocked();
  if (err_) return err_;
  return addrs_.count(addr) > 0;
}

base::Result<bool> AddrCache::isBroadcast(const Addr& addr) {
  base::MutexLock lock(mu_);
  freshenLocked();
  if (err_) return err_;
  return bcast_.count(addr) > 0;
}

}  // namespace zelk::policy
