#include "policy/lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "loop/pool.h"

namespace zelk::policy {
namespace {

struct Answer {
  base::Mutex mu;
  std::condition_variable_any cv;
  bool done ZELK_GUARDED_BY(mu) = false;
  int status ZELK_GUARDED_BY(mu) = 0;
  int sysErrno ZELK_GUARDED_BY(mu) = 0;
  std::vector<Addr> addrs ZELK_GUARDED_BY(mu);
};

// A lookup the caller stopped waiting for; a time-out when `why` is one.
base::Error canceled(std::string_view host, const base::Error& why) {
  return base::Error(std::make_shared<DNSError>(std::string(host), why.Text(), false, base::IsTimeout(why), why));
}

}  // namespace

DNSError::DNSError(std::string name, std::string what, bool notFound, bool timeout, base::Error cause)
    : base::ErrorDetail("lookup " + name + ": " + what, std::move(cause)),
      name_(std::move(name)),
      notFound_(notFound),
      timeout_(timeout) {}

base::Error NotFound(std::string_view name) {
  return base::Error(std::make_shared<DNSError>(std::string(name), "no such host", true, false));
}

base::Error LookupStatusError(std::string_view host, int status, int sysErrno) {
  std::string name(host);
  switch (status) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return base::Error(std::make_shared<DNSError>(name, "no such host", true, false));
    case EAI_AGAIN:
      return base::Error(std::make_shared<DNSError>(name, "server misbehaving", false, true));
    case EAI_SYSTEM:
      return base::Error(
          std::make_shared<DNSError>(name, base::FromErrno(sysErrno).Text(), false, false, base::FromErrno(sysErrno)));
    default:
      return base::Error(std::make_shared<DNSError>(name, gai_strerror(status), false, false));
  }
}

namespace {

// What getaddrinfo answered for one name.
struct Query {
  int status = 0;
  int sysErrno = 0;
  std::vector<Addr> addrs;
};

Query query(const std::string& name, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  Query q;
  q.status = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  q.sysErrno = errno;
  if (q.status == 0) {
    for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
      auto a = Addr::FromSockaddr(it->ai_addr);
      if (a && std::find(q.addrs.begin(), q.addrs.end(), *a) == q.addrs.end()) q.addrs.push_back(*a);
    }
    ::freeaddrinfo(list);
  }
  return q;
}

base::Result<std::vector<Addr>> answerOf(std::string_view host, Query q) {
  if (q.status != 0) return LookupStatusError(host, q.status, q.sysErrno);
  if (q.addrs.empty()) return NotFound(host);
  return std::move(q.addrs);
}

// The part of a lookup that needs no resolver: the family asked for, and the
// answer when the host is a literal or cannot be a name.
std::optional<base::Result<std::vector<Addr>>> precheck(std::string_view network, std::string_view host, int* family) {
  *family = AF_UNSPEC;
  if (network == "ip4") {
    *family = AF_INET;
  } else if (network == "ip6") {
    *family = AF_INET6;
  } else if (network != "ip") {
    return base::Errorf("lookup {}: unknown network {}", host, network);
  }
  if (auto literal = Addr::Parse(host)) {
    if ((*family == AF_INET && !literal->Unmap().Is4()) || (*family == AF_INET6 && literal->Is4())) {
      return base::Error(std::make_shared<DNSError>(std::string(host), "no suitable address", true, false));
    }
    return std::vector<Addr>{*literal};
  }
  if (host.empty() || host.find('\0') != std::string_view::npos) return NotFound(host);
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<Addr>> SystemLookupNow(std::string_view network, std::string_view host) {
  int family;
  if (auto early = precheck(network, host, &family)) return std::move(*early);
  return answerOf(host, query(std::string(host), family));
}

namespace {

// The page's lookups at once per node; the lane's 8 workers serve them in
// turn, and the rest wait for room with their stream's deadline.
constexpr size_t kPageLookupsPerNode = 32;

// A lookup that could not start for want of a worker: a passing shortage,
// reported like a resolver that did not answer in time.
base::Error refused(std::string_view host, const base::Error& why) {
  return base::Error(std::make_shared<DNSError>(std::string(host), why.Text(), false, true, why));
}

}  // namespace

std::shared_ptr<loop::Share> PageLookups() {
  static auto* share = new std::shared_ptr<loop::Share>(NewPageLookups());
  return *share;
}

std::shared_ptr<loop::Share> NewPageLookups() {
  return std::make_shared<loop::Share>(loop::PageLookupLane(), kPageLookupsPerNode);
}

std::shared_ptr<loop::Share> OwnLookups() {
  // The lane is the program's alone: its queue is the bound.
  static auto* share = new std::shared_ptr<loop::Share>(std::make_shared<loop::Share>(loop::LookupLane(), 1 << 20));
  return *share;
}

loop::Task<base::Result<std::vector<Addr>>> AsyncLookup(base::Context ctx, std::string network, std::string host,
                                                        LookupFunc lookup, std::shared_ptr<loop::Share> where) {
  if (!where) where = OwnLookups();
  if (!lookup) {
    int family;
    if (auto early = precheck(network, host, &family)) co_return std::move(*early);
  }
  if (ctx.Done()) co_return canceled(host, ctx.Err());
  auto call = [lookup = std::move(lookup), ctx, network, host] {
    return lookup ? lookup(ctx, network, host) : SystemLookupNow(network, host);
  };
  std::stop_token stop = ctx.StopToken();
  auto answer = co_await where->Run(std::move(call), stop);
  if (!answer.ok()) {
    if (base::Is(answer.error(), loop::ErrPoolFull)) co_return refused(host, answer.error());
    co_return canceled(host, ctx.Done() ? ctx.Err() : answer.error());
  }
  co_return std::move(*answer);
}

base::Result<std::vector<Addr>> SystemLookup(const base::Context& ctx, std::string_view network, std::string_view host,
                                             std::shared_ptr<loop::Share> where) {
  if (!where) where = OwnLookups();
  int family;
  if (auto early = precheck(network, host, &family)) return std::move(*early);
  if (ctx.Done()) return canceled(host, ctx.Err());

  // The share bounds how many run or wait at once; a full one is a refusal
  // at once, as this thread cannot wait for room without holding itself.
  auto answer = std::make_shared<Answer>();
  bool posted = where->TryPost([answer, name = std::string(host), family] {
    Query q = query(name, family);
    base::MutexLock lock(answer->mu);
    answer->status = q.status;
    answer->sysErrno = q.sysErrno;
    answer->addrs = std::move(q.addrs);
    answer->done = true;
    answer->cv.notify_all();
  });
  if (!posted) return refused(host, loop::ErrPoolFull);

  base::UniqueLock lock(answer->mu);
  if (!ctx.Wait(answer->cv, lock, [&] {
        answer->mu.AssertHeld();  // the wait runs the check with mu taken again
        return answer->done;
      })) {
    return canceled(host, ctx.Err());
  }
  return answerOf(host, Query{answer->status, answer->sysErrno, std::move(answer->addrs)});
}

}  // namespace zelk::policy
