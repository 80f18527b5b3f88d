// Name lookups for the page: the hosts file first, then the system
// resolver, dropping every address on which the policy allows no port.
//
// Loop tasks use AsyncLookupNetIP, which holds no thread while it waits: the
// system resolver runs on the worker pool. LookupNetIP blocks the calling
// thread and is for threads outside the loop.
//
// Thread-safety: read-only once built; safe to use from many threads.
#ifndef ZELK_POLICY_RESOLVER_H_
#define ZELK_POLICY_RESOLVER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "loop/task.h"
#include "policy/hosts.h"
#include "policy/lookup.h"
#include "policy/netip.h"
#include "policy/policy.h"

namespace zelk::policy {

struct Resolver {
  Policy policy;
  LookupFunc base;                     // empty: the system resolver
  std::shared_ptr<const Hosts> hosts;  // may be null
  // Where lookups run: a share of the page-lookup lane (a node's); null:
  // PageLookups().
  std::shared_ptr<loop::Share> lookups;

  // network is "ip", "ip4" or "ip6". A hosts-file name answers from the
  // file (possibly with an empty list and no error); a resolver failure is
  // returned unchanged.
  base::Result<std::vector<Addr>> LookupNetIP(const base::Context& ctx, std::string_view network,
                                              std::string_view host) const;
  // As LookupNetIP, on the loop (AsyncLookup): `base` or the system
  // resolver runs in the share `lookups`, waiting for room until `ctx`
  // ends; the end of `ctx` (cancellation or deadline) abandons it at once
  // with a DNSError caused by ctx.Err(). A full lane is a DNSError that
  // reports a time-out. The Resolver must outlive the returned task.
  loop::Task<base::Result<std::vector<Addr>>> AsyncLookupNetIP(base::Context ctx, std::string network,
                                                               std::string host) const;
};

// A resolver over `policy` with the system resolver and no hosts table.
Resolver NewResolver(Policy policy);

}  // namespace zelk::policy

#endif  // ZELK_POLICY_RESOLVER_H_
