// Name lookups for the page: the hosts file first, then the system
// resolver, dropping every address on which the policy allows no port.
//
// Thread-safety: read-only once built; safe to use from many threads.
#ifndef ZELK_POLICY_RESOLVER_H_
#define ZELK_POLICY_RESOLVER_H_

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "policy/hosts.h"
#include "policy/lookup.h"
#include "policy/netip.h"
#include "policy/policy.h"

namespace zelk::policy {

struct Resolver {
  Policy policy;
  LookupFunc base;                     // empty: the system resolver
  std::shared_ptr<const Hosts> hosts;  // may be null

  // network is "ip", "ip4" or "ip6". A hosts-file name answers from the
  // file (possibly with an empty list and no error); a resolver failure is
  // returned unchanged.
  base::Result<std::vector<Addr>> LookupNetIP(const base::Context& ctx, std::string_view network,
                                              std::string_view host) const;
};

// A resolver over `policy` with the system resolver and no hosts table.
Resolver NewResolver(Policy policy);

}  // namespace zelk::policy

#endif  // ZELK_POLICY_RESOLVER_H_
