// The network policy: which addresses and ports the page may reach.
//
// A Policy is a cheap handle; copies share one policy (like a pointer). A
// default-constructed Policy is "no policy": it allows nothing and
// summarises as "nothing". Build one per serving cycle with Local or Remote,
// then With the user's rules; after that it is only read, except for the
// members that change under their own locks (this machine's addresses, late
// debugging ports, protected browser endpoints).
//
// Thread-safety: every const operation may be called from many threads at
// once once the policy is assembled.
#ifndef ZELK_POLICY_POLICY_H_
#define ZELK_POLICY_POLICY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "loop/task.h"
#include "policy/addr_cache.h"
#include "policy/error.h"
#include "policy/hosts.h"
#include "policy/lookup.h"
#include "policy/netip.h"
#include "policy/rule.h"

namespace zelk::policy {

class Policy;

// The two bases. `ports` are the ports of the program's own listeners on
// this machine, which the page may never reach on any address of this
// machine; 0 is ignored.
//
// Local allows every public address, this machine and the local network.
Policy Local(const std::vector<uint16_t>& ports);
// Remote allows every public address only.
Policy Remote(const std::vector<uint16_t>& ports);

// Normalises an address before it is judged: zone dropped, IPv4-mapped,
// NAT64 (64:ff9b::/96) and 6to4 (2002::/16) addresses turned into the IPv4
// address they carry. `reason` is set when the result lies in a range that
// is always denied.
struct Normalized {
  Addr addr;
  std::string reason;
};
Normalized normalize(const Addr& addr);

// The hooks through which the browser-side debugging-port guard keeps a
// policy current while it is used.
struct LiveHooks {
  // The debugging ports of the browsers running on this machine now, or an
  // error. Runs on the calling task and may wait for a fresh scan; the
  // guard bounds that wait.
  std::function<loop::Task<base::Result<std::vector<uint16_t>>>()> scan;
  // As scan, giving up with an error once `stop` is stopped. May be empty;
  // when set, checks given a stop token use it instead of racing scan
  // against the token, which costs a connect two extra tasks.
  std::function<loop::Task<base::Result<std::vector<uint16_t>>>(std::stop_token stop)> scanUntil;
  // What scan would answer at once from a recent enough scan, without
  // waiting or blocking; nullopt when it would have to wait. May be empty.
  std::function<std::optional<std::vector<uint16_t>>()> cached;
  // What scan would answer if called now, when that is known at once
  // without waiting, blocking or resting on anything older than scan
  // would; nullopt otherwise. May be empty.
  std::function<std::optional<std::vector<uint16_t>>()> now;
  // Called with a port that a connect check has just made protected; may be
  // empty. Called from the tasks of the connects being checked.
  std::function<void(uint16_t)> found;
};

// Endpoint texts resolved: what resolved, and the joined error of what did
// not (null when everything resolved).
struct ResolvedEndpoints {
  std::vector<AddrPort> list;
  base::Error err;
};
// Resolves endpoint texts ("host:port", "[ipv6]:port", port 1-65535) into
// addresses with their ports, without zone and unmapped, in order. Names
// go to the hosts table (may be null), then "localhost" to 127.0.0.1 and
// ::1, then `lookup` (empty: the system resolver). Every failure is
// collected; the error joins them in order, one per line. Blocks the
// calling thread while a name is looked up.
ResolvedEndpoints ResolveEndpoints(const base::Context& ctx, const std::vector<std::string>& texts, const Hosts* hosts,
                                   const LookupFunc& lookup = {});

class Policy {
 public:
  // No policy.
  Policy() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // A new policy with the user's rules added (made canonical first); this
  // one is unchanged. The new policy shares this one's address cache,
  // endpoint set, late ports and live hooks.
  Policy With(const Rules& allow, const Rules& deny) const;

  // The decision for one address and port: null when allowed, else a
  // denial (matching ErrDenied).
  base::Error check(const Addr& addr, uint16_t port) const;
  // The check behind TCP connects: check, then, for an allowed connect to
  // this machine on a port the user did not expose, the live scan: a port
  // that a running browser debugs becomes protected from then on and the
  // connect is denied; a failed scan denies it as well. Waits for the scan
  // on the calling task.
  // Stopping `stop` ends a wait for the scan with base::ErrCanceled.
  loop::Task<base::Error> AsyncCheckStream(Addr addr, uint16_t port, std::stop_token stop = {}) const;
  // AsyncCheckStream's answer when it needs no wait (no scan, or the hooks'
  // `now` answer); nullopt when only AsyncCheckStream can tell. Never
  // blocks.
  std::optional<base::Error> CheckStreamNow(const Addr& addr, uint16_t port) const;
  // As AsyncCheckStream, blocking the calling thread while a scan runs; for
  // threads outside the loop. On a loop thread it answers only from the
  // hooks' cached answer and otherwise denies rather than block the loop:
  // loop tasks call AsyncCheckStream first, after which a cached answer is
  // at hand for a second.
  base::Error checkStream(const Addr& addr, uint16_t port) const;

  // Fixes the debugging-port protection: `known` are the debugging ports of
  // this machine, `driven` those of the browsers the program drives and
  // `expose` the ports the user opened. Driven ports and known ports not
  // exposed become hard-denied on loopback and every address of this
  // machine. Call once, before the policy is used; not thread-safe.
  void Guard(const std::vector<uint16_t>& known, const std::vector<uint16_t>& driven,
             const std::vector<uint16_t>& expose);
  // Installs the live hooks; call once, right after Guard. Shared with
  // policies made With this one afterwards.
  void Live(LiveHooks hooks);
  // Whether live hooks are installed.
  bool hasLiveScan() const;
  // Adds a debugging port found after start: hard-denied on loopback and on
  // every address of this machine from now on. True when newly added; false
  // for 0, a port already hard or exposed, or one added before.
  bool GuardPort(uint16_t port) const;
  // Whether the port is a debugging port that nothing may open.
  bool isHard(uint16_t port) const;
  // Whether the address (zone-less, unmapped) is this machine's: loopback,
  // or listed among its interfaces, or any address while they cannot be
  // listed.
  bool onThisMachine(const Addr& addr) const;
  // The debugging ports added with GuardPort, in order.
  std::vector<uint16_t> LatePorts() const;

  // Protected browser endpoints, by browser id: every recorded address and
  // port is denied (unless a user rule names exactly that address and
  // port). ProtectEndpoints replaces the id's list, AddProtectedEndpoints
  // adds what it lacks; both normalise the addresses and drop port 0,
  // invalid addresses and repeats. Safe to call while the policy is used.
  void ProtectEndpoints(const std::string& id, const std::vector<AddrPort>& list) const;
  void AddProtectedEndpoints(const std::string& id, const std::vector<AddrPort>& list) const;
  std::vector<AddrPort> ProtectedEndpoints(const std::string& id) const;
  // The registry's hooks: resolve the browser's endpoint texts and record
  // them for `id`. ProtectBrowser replaces the id's endpoints, keeping the
  // earlier ones when anything failed to resolve; RefreshBrowser only adds
  // what the names (not literal addresses) resolve to now. Both return the
  // resolution error, if any, having recorded what resolved. They block
  // while names are looked up; bound them with `ctx`.
  base::Error ProtectBrowser(const base::Context& ctx, const std::string& id, const std::vector<std::string>& texts,
                             const Hosts* hosts, const LookupFunc& lookup = {}) const;
  base::Error RefreshBrowser(const base::Context& ctx, const std::string& id, const std::vector<std::string>& texts,
                             const Hosts* hosts, const LookupFunc& lookup = {}) const;
  // Whether at least one port of the address is allowed.
  bool AllowsAny(const Addr& addr) const;
  // The addresses on which some port is allowed, in order, IPv4-mapped ones
  // unmapped. No policy keeps nothing.
  std::vector<Addr> Filter(const std::vector<Addr>& addrs) const;
  // The check for one datagram's destination: refuses the unspecified
  // address, multicast and broadcast before the decision.
  base::Error CheckDatagram(const Addr& addr, uint16_t port) const;

  // The one-line summary, e.g. "every public address; also allows
  // 10.0.0.0/8". "nothing" for no policy.
  std::string Summary() const;
  // The user's allow rules as texts.
  std::vector<std::string> Allow() const;
  // The protected-port rules and the user's deny rules as texts, then the
  // protected browser endpoints.
  std::vector<std::string> Deny() const;

  // Replaces the address cache (shared with policies made With this one);
  // for tests that need a fixed view of this machine's interfaces.
  void setAddrCacheForTest(std::shared_ptr<AddrCache> cache);

  // The policy itself; defined in policy.cc.
  struct State;

 private:
  friend Policy Local(const std::vector<uint16_t>& ports);
  friend Policy Remote(const std::vector<uint16_t>& ports);
  explicit Policy(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace zelk::policy

#endif  // ZELK_POLICY_POLICY_H_
