#include "policy/lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace zelk::policy {
namespace {

struct Answer {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int status = 0;
  int sysErrno = 0;
  std::vector<Addr> addrs;
};

// Owns the lookup tasks. Finished tasks are joined when the next one
// starts; the rest when the process ends. Lookups abandoned by their caller
// keep running until the system resolver answers, so their number is
// bounded: past the bound a new lookup waits for a free slot.
class LookupTasks {
 public:
  static constexpr size_t kMaxTasks = 64;

  static LookupTasks& Get() {
    static LookupTasks tasks;
    return tasks;
  }

  // Starts `fn` on a task of its own once fewer than kMaxTasks run; fails
  // when `ctx` ends first or no thread can be started.
  base::Error Start(const base::Context& ctx, std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] {
          reapLocked();
          return tasks_.size() < kMaxTasks;
        })) {
      return ctx.Err();
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
      tasks_.push_back(Task{finished, std::jthread([this, fn = std::move(fn), finished] {
                              fn();
                              // Marked under the lock as the task's last
                              // step, so a reaper holding the lock joins a
                              // thread that is already leaving.
                              std::lock_guard lock(mu_);
                              finished->store(true);
                              cv_.notify_all();
                            })});
    } catch (const std::system_error& e) {
      return base::Errorf("start lookup: {}", e.what());
    }
    return {};
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };

  void reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Task> tasks_;
};

base::Error canceled(std::string_view host, const base::Error& why) {
  return base::Error(
      std::make_shared<DNSError>(std::string(host), why.Text(), false, base::IsTimeout(why), why));
}

}  // namespace

DNSError::DNSError(std::string name, std::string what, bool notFound, bool timeout,
                   base::Error cause)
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
      return base::Error(std::make_shared<DNSError>(name, base::FromErrno(sysErrno).Text(), false,
                                                    false, base::FromErrno(sysErrno)));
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
std::optional<base::Result<std::vector<Addr>>> precheck(std::string_view network, std::string_view host,
                                                        int* family) {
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

base::Result<std::vector<Addr>> SystemLookup(const base::Context& ctx, std::string_view network,
                                             std::string_view host) {
  int family;
  if (auto early = precheck(network, host, &family)) return std::move(*early);
  if (ctx.Done()) return canceled(host, ctx.Err());

  auto answer = std::make_shared<Answer>();
  auto started = LookupTasks::Get().Start(ctx, [answer, name = std::string(host), family] {
    Query q = query(name, family);
    std::lock_guard lock(answer->mu);
    answer->status = q.status;
    answer->sysErrno = q.sysErrno;
    answer->addrs = std::move(q.addrs);
    answer->done = true;
    answer->cv.notify_all();
  });
  if (started) {
    if (ctx.Done()) return canceled(host, ctx.Err());
    return base::Error(std::make_shared<DNSError>(std::string(host), started.Text(), false, false, started));
  }

  std::unique_lock lock(answer->mu);
  if (!ctx.Wait(answer->cv, lock, [&] { return answer->done; })) return canceled(host, ctx.Err());
  return answerOf(host, Query{answer->status, answer->sysErrno, std::move(answer->addrs)});
}

}  // namespace zelk::policy
