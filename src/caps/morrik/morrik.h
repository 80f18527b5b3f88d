// The `morrik` capability: the page uses the companion credential broker
// through streams of kind "morrik", one request each. The page names only an
// operation and a few validated fields; each request becomes one run of the
// companion with a fixed argument list, whose progress and answer go back as
// JSON lines before the stream is half-closed.
//
// With sealing offered the page can also seal a credential lease and unseal
// it. The server records the leases pages sealed, lets the host list and drop
// them and turn sealing off and on, serialises unseals of one lease id (a
// later one reuses the first successful answer), and tells linked pages whose
// hello lists "morrik-revoke" when the host dropped a lease.
//
// Thread-safety: every method may be called from any thread; `mu_` guards the
// records and is never held while the companion runs, while waiting on an
// unseal gate or while a stream is written or opened.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "ctl/ctl.h"
#include "link/link.h"
#include "link/stream.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "loop/wait.h"
#include "morrik/morrik.h"
#include "node/node.h"

namespace zelk::caps::morrik {

using Duration = std::chrono::steady_clock::duration;

struct Options {
  std::optional<zelk::morrik::Morrik> Morrik;  // no capability without it
  bool Seal = false;
  std::function<std::string(const std::shared_ptr<link::Link>&)> Origin;
  Duration CreateTimeout{};  // 150 s when zero or negative
  Duration Timeout{};        // 60 s when zero or negative
  std::function<void(const std::string&)> Logf;
  std::string GOOS;  // whose command-line rules Allowed applies; "windows" when empty
  std::function<void(const node::Credential&)> Notify;
  // Wall(): when a lease was sealed and whether it expired; Now(): every time
  // limit, the companion's runs included when Morrik has no clock of its
  // own. Null: the real clocks.
  std::shared_ptr<loop::Clock> Clock;
  Duration NoticeTimeout{};  // 10 s when zero or negative
};

// One sealed lease as the host knows it.
struct LeaseInfo {
  std::string Provider;
  std::string LeaseID;
  std::string ExpiresAt;  // as the companion wrote it
  std::chrono::system_clock::time_point SealedAt;
  std::chrono::system_clock::time_point expires;  // zero when ExpiresAt does not read
};

// The "leases" listing's record: {"provider","leaseId","expiresAt","sealedAt"}.
std::string LeaseJSON(const LeaseInfo& l);

// The answer of a host unseal: "" (success), "EPROTO", "EBUSY", "ENOENT" or
// "EIO" with the companion's exit code.
struct UnsealAnswer {
  std::string code;
  int exit = 0;
  std::optional<bool> upstream;
};

// Whether `value` may reach the companion's command line under the rules of
// `goos`: on "windows" no byte at or above 0x80 and none of %&|^<>!"() .
[[nodiscard]] bool Allowed(std::string_view goos, std::string_view value);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Applies the defaults; sealing starts on.
  static std::shared_ptr<Server> New(Options options, node::Node* node = nullptr);

  // The handler of "morrik" streams.
  loop::Task<void> Handle(base::Context ctx, std::shared_ptr<link::Stream> stream);

  std::vector<LeaseInfo> Leases();
  bool Sealing();
  void SetSealing(bool on);
  // The host's unseal of a recorded lease, limited to the options' time
  // limit (at most 60 s).
  loop::Task<UnsealAnswer> Unseal(base::Context ctx, std::string leaseID);
  // Joins a link that came up: once both hellos have passed and the page's
  // lists "morrik-revoke", it is told of pending revocations now and later.
  loop::Task<void> Attach(std::shared_ptr<link::Link> link);

  const Options& options() const { return o_; }

 private:
  struct Open;
  struct Built;
  struct UnsealState;
  struct Notice;
  struct Gate;

  Server() = default;
  static std::optional<Open> decode(std::string_view payload);
  base::Result<Built> build(const Open& open, const std::shared_ptr<link::Link>& link);
  loop::Task<void> run(base::Context ctx, std::shared_ptr<link::Stream> stream, Built call);
  loop::Task<zelk::morrik::Outcome> exec(base::Context ctx, const Built& b, zelk::morrik::Call call);

  void record(const std::string& provider, const zelk::morrik::Lease& lease);
  void forget(const std::string& provider, const std::string& leaseID, std::optional<bool> upstream);
  loop::Task<std::shared_ptr<Gate>> lockUnseal(base::Context ctx, std::string leaseID);
  void releaseUnseal(const std::shared_ptr<Gate>& g);
  void dropStateLocked(const std::string& id) ZELK_REQUIRES(mu_);
  void pruneLocked() ZELK_REQUIRES(mu_);
  std::chrono::system_clock::time_point now() const;
  loop::Task<void> watchEnd(std::shared_ptr<link::Link> link);
  void forgetLink(const std::shared_ptr<link::Link>& link);
  loop::Task<void> deliver(std::shared_ptr<link::Link> link);
  loop::Task<void> send(std::shared_ptr<link::Link> link, std::string provider, std::string leaseID);
  void log(const std::string& line) const { o_.Logf(line); }

  Options o_;
  node::Node* n_ = nullptr;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<UnsealState>> unsealing_ ZELK_GUARDED_BY(mu_);
  std::set<link::Link*> creating_ ZELK_GUARDED_BY(mu_);
  std::map<std::string, LeaseInfo> leases_ ZELK_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Notice>> pending_ ZELK_GUARDED_BY(mu_);
  std::set<std::shared_ptr<link::Link>> links_ ZELK_GUARDED_BY(mu_);
  bool sealOff_ ZELK_GUARDED_BY(mu_) = false;
};

// Registers the capability on `node` when the options name a companion:
// "morrik", its stream handler, "morrik-seal" and the "linked" subscriber
// when sealing is offered, and the hello's "morrik" record. Nullptr without
// a companion.
std::shared_ptr<Server> Register(node::Node& node, Options options);

// Finds the companion and registers the capability, logging what it offers.
// Returns the server only when sealing is offered.
loop::Task<std::shared_ptr<Server>> ServeMorrik(node::Node& node, bool seal, bool verbose,
                                                std::function<void(const std::string&)> logf);

// Registers the host's control operations "leases", "unseal" (75 s answer
// limit, the lease id in "leaseId"), "seal-off" and "seal-on"; does nothing
// when either is missing.
void ServeLeases(ctl::Holder* holder, std::shared_ptr<Server> server);

}  // namespace zelk::caps::morrik
