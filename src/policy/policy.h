// The network policy: which addresses and ports the page may reach.
//
// A Policy is a cheap handle; copies share one policy (like a pointer). A
// default-constructed Policy is "no policy": it allows nothing and
// summarises as "nothing". Build one per serving cycle with Local or Remote,
// then With the user's rules; after that it is only read, except for the
// members that change under their own locks (this machine's addresses, late
// debugging ports, protected browser endpoints).
//
// Thread-safety: every const operation may be called from many threads at
// once once the policy is assembled.
#ifndef ZELK_POLICY_POLICY_H_
#define ZELK_POLICY_POLICY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "policy/addr_cache.h"
#include "policy/error.h"
#include "policy/netip.h"
#include "policy/rule.h"

namespace zelk::policy {

class Policy;

// The two bases. `ports` are the ports of the program's own listeners on
// this machine, which the page may never reach on any address of this
// machine; 0 is ignored.
//
// Local allows every public address, this machine and the local network.
Policy Local(const std::vector<uint16_t>& ports);
// Remote allows every public address only.
Policy Remote(const std::vector<uint16_t>& ports);

// Normalises an address before it is judged: zone dropped, IPv4-mapped,
// NAT64 (64:ff9b::/96) and 6to4 (2002::/16) addresses turned into the IPv4
// address they carry. `reason` is set when the result lies in a range that
// is always denied.
struct Normalized {
  Addr addr;
  std::string reason;
};
Normalized normalize(const Addr& addr);

class Policy {
 public:
  // No policy.
  Policy() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // A new policy with the user's rules added (made canonical first); this
  // one is unchanged. The new policy shares this one's address cache,
  // endpoint set, late ports and live hooks.
  Policy With(const Rules& allow, const Rules& deny) const;

  // The decision for one address and port: null when allowed, else a
  // denial (matching ErrDenied).
  base::Error check(const Addr& addr, uint16_t port) const;
  // The check behind TCP connects: check, then the live debugging-port
  // test when live hooks are installed.
  base::Error checkStream(const Addr& addr, uint16_t port) const;
  // Whether at least one port of the address is allowed.
  bool AllowsAny(const Addr& addr) const;
  // The addresses on which some port is allowed, in order, IPv4-mapped ones
  // unmapped. No policy keeps nothing.
  std::vector<Addr> Filter(const std::vector<Addr>& addrs) const;
  // The check for one datagram's destination: refuses the unspecified
  // address, multicast and broadcast before the decision.
  base::Error CheckDatagram(const Addr& addr, uint16_t port) const;

  // The one-line summary, e.g. "every public address; also allows
  // 10.0.0.0/8". "nothing" for no policy.
  std::string Summary() const;
  // The user's allow rules as texts.
  std::vector<std::string> Allow() const;
  // The protected-port rules and the user's deny rules as texts, then the
  // protected browser endpoints.
  std::vector<std::string> Deny() const;

  // Replaces the address cache (shared with policies made With this one);
  // for tests that need a fixed view of this machine's interfaces.
  void setAddrCacheForTest(std::shared_ptr<AddrCache> cache);

  // The policy itself; defined in policy.cc.
  struct State;

 private:
  friend Policy Local(const std::vector<uint16_t>& ports);
  friend Policy Remote(const std::vector<uint16_t>& ports);
  explicit Policy(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace zelk::policy

#endif  // ZELK_POLICY_POLICY_H_
