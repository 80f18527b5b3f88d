/*
 * Answers a name from the hosts table when it lists the name, otherwise from the configured lookup
 * function or the system resolver, and passes every answer through the policy filter; the blocking
 * and loop versions follow the same order and differ only in how the lookup runs.
 */
#include "policy/resolver.h"

#include <memory>
#include <utility>

namespace zelk::policy {

base::Result<std::vector<Addr>> Resolver::LookupNetIP(const base::Context& ctx, std::string_view network,
                                                      std::string_view host) const {
  // A name found in the hosts table never reaches a resolver, even when the filter removes every
  // listed address.
  if (hosts) {
    auto [addrs, found] = hosts->Lookup(network, host);
    if (found) return policy.Filter(addrs);
  }
  auto answer = base ? base(ctx, network, host) : SystemLookup(ctx, network, host, lookups ? lookups : PageLookups());
  if (!answer.ok()) return answer.error();
  return policy.Filter(*answer);
}

// The strings and context are taken by value so they live in the coroutine frame across the
// co_await.
loop::Task<base::Result<std::vector<Addr>>> Resolver::AsyncLookupNetIP(base::Context ctx, std::string network,
                                                                       std::string host) const {
  if (hosts) {
    auto [addrs, found] = hosts->Lookup(network, host);
    if (found) co_return policy.Filter(addrs);
  }
  std::shared_ptr<loop::Share> where = lookups ? lookups : PageLookups();
  auto answer = co_await AsyncLookup(std::move(ctx), std::move(network), std::move(host), base, where);
  if (!answer.ok()) co_return answer.error();
  co_return policy.Filter(*answer);
}

Resolver NewResolver(Policy policy) { return Resolver{std::move(policy), nullptr, nullptr, nullptr}; }

}  // namespace zelk::policy
