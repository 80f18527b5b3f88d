// Name lookups through the system resolver, abandoned on cancellation.
//
// The system resolver cannot be interrupted, so a lookup runs on a worker
// and a caller whose context ends stops waiting while the lookup finishes
// there. Lookups run in lanes of workers of their own (loop/pool.h): the
// page's in a share of the page-lookup lane (each node its own), the
// program's own (ICE servers, DevTools endpoints, the browsers it drives)
// in their lane, so that a resolver that never answers the page holds
// neither the program's lookups nor any other work.
//
// Thread-safe.
#ifndef ZELK_POLICY_LOOKUP_H_
#define ZELK_POLICY_LOOKUP_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "loop/pool.h"
#include "loop/task.h"
#include "base/error.h"
#include "base/result.h"
#include "policy/netip.h"

namespace zelk::policy {

// A failed name lookup: "lookup <name>: <what>".
class DNSError : public base::ErrorDetail {
 public:
  DNSError(std::string name, std::string what, bool notFound, bool timeout, base::Error cause = {});
  const std::string& Name() const { return name_; }
  bool IsNotFound() const { return notFound_; }
  bool IsTimeout() const { return timeout_; }

 private:
  std::string name_;
  bool notFound_;
  bool timeout_;
};

// "lookup <name>: no such host".
base::Error NotFound(std::string_view name);

// The DNSError for a getaddrinfo status (and errno for EAI_SYSTEM). EAI_AGAIN,
// the resolver's answer when its servers did not reply in time, reports a
// time-out.
base::Error LookupStatusError(std::string_view host, int status, int sysErrno);

// A resolver: the addresses of `host` for the network "ip", "ip4" or "ip6".
using LookupFunc = std::function<base::Result<std::vector<Addr>>(const base::Context& ctx, std::string_view network,
                                                                 std::string_view host)>;

// The share of the page-lookup lane that dialers and resolvers made
// without a node use.
std::shared_ptr<loop::Share> PageLookups();
// A new share of the page-lookup lane for one node, which serves one link
// at a time: 32 lookups queued or running at once.
std::shared_ptr<loop::Share> NewPageLookups();
// The program's own lookups.
std::shared_ptr<loop::Share> OwnLookups();

// The addresses of `host` ("ip", "ip4" or "ip6"), for loop tasks: `lookup`
// (empty: the system resolver; an IP literal then answers itself) runs on a
// worker of `where` (null: OwnLookups()), waiting for room in the share
// until `ctx` ends. The end of `ctx` (cancellation or deadline) abandons the
// lookup at once with a DNSError caused by ctx.Err(); a full lane is a
// DNSError that counts as a time-out; the resolver's own failure is
// returned unchanged.
loop::Task<base::Result<std::vector<Addr>>> AsyncLookup(base::Context ctx, std::string network, std::string host,
                                                        LookupFunc lookup = {},
                                                        std::shared_ptr<loop::Share> where = nullptr);

// As AsyncLookup with the system resolver, blocking the calling thread: for
// threads outside the loop.
base::Result<std::vector<Addr>> SystemLookup(const base::Context& ctx, std::string_view network, std::string_view host,
                                             std::shared_ptr<loop::Share> where = nullptr);

// As SystemLookup, on the calling thread and without a way to give up: for
// the workers, whose callers stop waiting instead.
base::Result<std::vector<Addr>> SystemLookupNow(std::string_view network, std::string_view host);

}  // namespace zelk::policy

#endif  // ZELK_POLICY_LOOKUP_H_
