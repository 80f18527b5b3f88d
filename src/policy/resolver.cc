#include "policy/resolver.h"

#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "loop/pool.h"
#include "loop/wait.h"

namespace zelk::policy {
namespace {

// A lookup the caller stopped waiting for; a time-out when `why` is one.
base::Error gaveUp(std::string_view host, const base::Error& why) {
  return base::Error(std::make_shared<DNSError>(std::string(host), why.Text(), false, base::IsTimeout(why), why));
}

// A lookup that could not start for want of a worker: a passing shortage,
// reported like a resolver that did not answer in time.
base::Error refused(std::string_view host, const base::Error& why) {
  return base::Error(std::make_shared<DNSError>(std::string(host), why.Text(), false, true, why));
}

}  // namespace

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

loop::Task<base::Result<std::vector<Addr>>> Resolver::AsyncLookupNetIP(base::Context ctx, std::string network,
                                                                       std::string host) const {
  using boost::asio::experimental::awaitable_operators::operator||;
  if (hosts) {
    auto [addrs, found] = hosts->Lookup(network, host);
    if (found) co_return policy.Filter(addrs);
  }
  if (base) {
    // Named, not a temporary of the co_await expression: g++ 12 destroys
    // such temporaries twice.
    auto call = [lookup = base, ctx, network, host] { return lookup(ctx, network, host); };
    auto answer = co_await loop::DefaultPool().Run(std::move(call));
    if (!answer.ok()) co_return refused(host, answer.error());
    if (!answer->ok()) co_return answer->error();
    co_return policy.Filter(**answer);
  }
  if (ctx.Done()) co_return gaveUp(host, ctx.Err());
  std::vector<std::stop_token> stop{ctx.StopToken()};
  auto call = [network, host] { return SystemLookupNow(network, host); };
  auto got = co_await (loop::DefaultPool().Run(std::move(call)) || loop::WaitAny(std::move(stop)));
  if (got.index() == 1) co_return gaveUp(host, ctx.Done() ? ctx.Err() : base::ErrCanceled);
  auto& answer = std::get<0>(got);
  if (!answer.ok()) co_return refused(host, answer.error());
  if (!answer->ok()) co_return answer->error();
  co_return policy.Filter(**answer);
}

Resolver NewResolver(Policy policy) { return Resolver{std::move(policy), nullptr, nullptr}; }

}  // namespace zelk::policy
