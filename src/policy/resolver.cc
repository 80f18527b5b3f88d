#include "policy/resolver.h"

namespace zelk::policy {

base::Result<std::vector<Addr>> Resolver::LookupNetIP(const base::Context& ctx,
                                                      std::string_view network,
                                                      std::string_view host) const {
  if (hosts) {
    auto [addrs, found] = hosts->Lookup(network, host);
    if (found) return policy.Filter(addrs);
  }
  auto answer = base ? base(ctx, network, host) : SystemLookup(ctx, network, host);
  if (!answer.ok()) return answer.error();
  return policy.Filter(*answer);
}

Resolver NewResolver(Policy policy) { return Resolver{std::move(policy), nullptr, nullptr}; }

}  // namespace zelk::policy
