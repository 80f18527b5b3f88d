// Name lookups through the system resolver, abandoned on cancellation.
//
// Thread-safe. A lookup runs on a task of its own (getaddrinfo cannot be
// interrupted); a cancelled caller returns at once while the task finishes
// in the background, owned and joined by a process-wide owner.
#ifndef ZELK_POLICY_LOOKUP_H_
#define ZELK_POLICY_LOOKUP_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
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
using LookupFunc = std::function<base::Result<std::vector<Addr>>(
    const base::Context& ctx, std::string_view network, std::string_view host)>;

// The system resolver (getaddrinfo) on the worker pool. An IP literal
// answers itself. Cancellation and deadlines of `ctx` end the wait with a
// DNSError; a full pool is a DNSError that counts as a time-out.
base::Result<std::vector<Addr>> SystemLookup(const base::Context& ctx, std::string_view network,
                                             std::string_view host);

// As SystemLookup, on the calling thread and without a way to give up: for
// the worker pool, whose callers stop waiting instead.
base::Result<std::vector<Addr>> SystemLookupNow(std::string_view network, std::string_view host);

}  // namespace zelk::policy

#endif  // ZELK_POLICY_LOOKUP_H_
