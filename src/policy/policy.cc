/*
 * Decides whether an address and port may be reached. Every source of opinion becomes an Entry:
 * special ranges, loopback denials for protected ports, user rules, this machine's addresses,
 * late-found debugging ports and recorded browser endpoints. decide picks the matching entry that
 * beats all others, and no match or an allow winner lets the connect through. Addresses are first
 * normalized, unwrapping mapped, NAT64 and 6to4 forms to the IPv4 they carry. Copies of a Policy
 * share one State, which Guard and Live change in place. With builds a new State that copies the
 * entry lists but keeps sharing the endpoint table, the late-port list and the live hooks.
 */
#include "policy/policy.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "policy/ranges.h"

namespace zelk::policy {
namespace {

const char kDebugPortWhy[] = "a browser debugging port";

// One candidate of the decision.
struct Entry {
  Rule rule;
  // deny false means the entry allows when it wins.
  bool deny = false;
  bool user = false;  // a rule the user gave
  bool hard = false;  // a browser debugging port that nothing may open
  std::string why;    // shown in a denial
};

Rule mustRule(std::string_view text) {
  auto rule = ParseRule(text);
  if (!rule.ok()) std::abort();  // fixed tables; a failure is a fault of the program
  return *rule;
}

// A full-length prefix, /32 or /128, so the rule matches only addr, and its length outranks any
// shorter prefix in beats.
Rule singleAddress(const Addr& addr, uint16_t port) { return Rule{Prefix(addr, addr.BitLen()), port}; }

std::vector<Rule> canonicalRules(const Rules& rules) {
  std::vector<Rule> out;
  out.reserve(rules.list.size());
  for (const auto& r : rules.list) out.push_back(Rule{canonicalPrefix(r.prefix), r.port});
  return out;
}

std::vector<std::string> ruleStrings(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const auto& r : rules) out.push_back(r.String());
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

bool contains(const std::vector<uint16_t>& ports, uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// The order of precedence between a candidate and the current winner.
bool beats(const Entry& c, const Entry& w) {
  if (c.hard != w.hard) return c.hard;
  if (c.rule.prefix.Bits() != w.rule.prefix.Bits()) return c.rule.prefix.Bits() > w.rule.prefix.Bits();
  if ((c.rule.port != 0) != (w.rule.port != 0)) return c.rule.port != 0;
  if (c.user != w.user) return c.user;
  return c.deny && !w.deny;
}

std::string hardWhy(bool hard) { return hard ? kDebugPortWhy : ""; }

// Debugging ports found after the policy was assembled; only ever grows.
struct LateList {
  // Readers take the shared lock and add takes the exclusive one. Ports are only ever appended, so
  // a port once reported present stays present.
  mutable base::SharedMutex mu;
  std::vector<uint16_t> ports ZELK_GUARDED_BY(mu);

  bool has(uint16_t port) const {
    if (port == 0) return false;
    base::ReaderLock lock(mu);
    return contains(ports, port);
  }
  std::vector<uint16_t> list() const {
    base::ReaderLock lock(mu);
    return ports;
  }
  // Returns whether the port was new; GuardPort passes this on to its caller.
  bool add(uint16_t port) {
    base::WriterLock lock(mu);
    if (contains(ports, port)) return false;
    ports.push_back(port);
    return true;
  }
};

// Protected browser endpoints by browser id.
struct Endpoints {
  mutable base::SharedMutex mu;
  // Each browser id has its own list. The same endpoint may appear under several ids, and has
  // looks through all of them.
  std::map<std::string, std::vector<AddrPort>> byID ZELK_GUARDED_BY(mu);

  bool has(const AddrPort& ap) const {
    base::ReaderLock lock(mu);
    for (const auto& [id, list] : byID) {
      if (std::find(list.begin(), list.end(), ap) != list.end()) return true;
    }
    return false;
  }
  std::vector<uint16_t> ports(const Addr& addr) const {
    base::ReaderLock lock(mu);
    std::vector<uint16_t> out;
    for (const auto& [id, list] : byID) {
      for (const auto& ap : list) {
        if (ap.addr() == addr) out.push_back(ap.port());
      }
    }
    return out;
  }
  // Replaces the id's whole list, dropping any endpoint the new list leaves out.
  void set(const std::string& id, std::vector<AddrPort> list) {
    base::WriterLock lock(mu);
    byID[id] = std::move(list);
  }
  // Appends only endpoints not already listed and never removes any.
  void merge(const std::string& id, const std::vector<AddrPort>& list) {
    base::WriterLock lock(mu);
    auto& have = byID[id];
    for (const auto& ap : list) {
      if (std::find(have.begin(), have.end(), ap) == have.end()) have.push_back(ap);
    }
  }
  std::vector<AddrPort> get(const std::string& id) const {
    base::ReaderLock lock(mu);
    auto it = byID.find(id);
    return it == byID.end() ? std::vector<AddrPort>{} : it->second;
  }
  std::vector<Rule> rules() const {
    base::ReaderLock lock(mu);
    std::vector<Rule> out;
    for (const auto& [id, list] : byID) {
      for (const auto& ap : list) out.push_back(singleAddress(ap.addr(), ap.port()));
    }
    return out;
  }
};

}  // namespace

struct Policy::State {
  std::string base;
  std::vector<Entry> entries;
  // allow holds only user allows. deny holds the loopback rules of protected ports plus user
  // denials. These are what Allow and Deny report.
  std::vector<Rule> allow;
  std::vector<Rule> deny;
  std::vector<Rule> userAllow;
  std::vector<Rule> userDeny;
  // Protected ports in the order they were first protected; hostBits mirrors them.
  std::vector<uint16_t> hostPorts;
  // Membership of hostPorts and hard, so that a long protected range costs
  // no quadratic time.
  std::bitset<65536> hostBits;
  std::bitset<65536> hardBits;
  // Ports made hard by Guard; ports found hard later live in late instead.
  std::vector<uint16_t> hard;
  // Ports Guard left reachable: stream checks skip the scan for them, and GuardPort refuses to
  // record them as late.
  std::vector<uint16_t> exposed;
  std::shared_ptr<AddrCache> hosts;
  // Shared by pointer with every State derived through With, so endpoints and late ports recorded
  // afterwards still reach the derived policies.
  std::shared_ptr<Endpoints> endpoints;
  std::shared_ptr<LateList> late;
  std::shared_ptr<const LiveHooks> live;

  bool isLate(uint16_t port) const { return late && late->has(port); }
  // A port is hard when Guard made it so or when it was found late.
  bool isHard(uint16_t port) const { return hardBits.test(port) || isLate(port); }

  // Adds one deny entry per loopback protection prefix, once per port. Protecting 9222 plainly and
  // later as hard first adds non-hard denials, then flips those same entries to hard instead of
  // adding duplicates.
  void protectPort(uint16_t port, bool makeHard) {
    if (port == 0) return;
    const auto& loopback = loopbackProtection();
    if (makeHard && !hardBits.test(port)) {
      hard.push_back(port);
      hardBits.set(port);
      // Only the step below adds non-user entries with a port, so a port not
      // yet protected has none to turn hard.
      if (hostBits.test(port)) {
        for (auto& e : entries) {
          if (e.rule.port == port && !e.user && e.deny &&
              std::find(loopback.begin(), loopback.end(), e.rule.prefix) != loopback.end()) {
            e.hard = true;
            e.why = kDebugPortWhy;
          }
        }
      }
    }
    if (!hostBits.test(port)) {
      hostPorts.push_back(port);
      hostBits.set(port);
      for (const auto& prefix : loopback) {
        Rule rule{prefix, port};
        entries.push_back(Entry{rule, true, false, makeHard, hardWhy(makeHard)});
        deny.push_back(rule);
      }
    }
  }

  void protect(const std::vector<uint16_t>& ports) {
    for (auto port : ports) protectPort(port, false);
    hosts = AddrCache::Process();
  }

  // Late ports have no stored entries, so hard loopback denials are made on demand, only for the
  // prefixes that contain addr.
  std::vector<Entry> lateEntries(const Addr& addr, uint16_t port) const {
    std::vector<Entry> out;
    if (!isLate(port)) return out;
    for (const auto& prefix : loopbackProtection()) {
      if (prefix.Contains(addr)) out.push_back(Entry{Rule{prefix, port}, true, false, true, kDebugPortWhy});
    }
    return out;
  }

  // Denies a protected or late port on any address of this machine, not just loopback. The entry
  // is built before the lookup, so a failed lookup still denies, with the failure as the reason;
  // an address found not to be local yields no entry.
  std::optional<Entry> hostEntry(const Addr& addr, uint16_t port) const {
    if (port == 0 || !hosts || !(hostBits.test(port) || isLate(port))) return std::nullopt;
    bool portHard = isHard(port);
    Entry e{singleAddress(addr, port), true, false, portHard, ""};
    auto mine = hosts->isHost(addr);
    if (!mine.ok()) {
      e.why = "this machine's addresses are unknown: " + mine.error().Text();
      return e;
    }
    if (!*mine) return std::nullopt;
    e.why = portHard ? kDebugPortWhy : "a protected port on an address of this machine";
    return e;
  }

  // Returns the matching entry that beats every other, or nullopt when nothing matches, which
  // check treats as allowed. A recorded browser endpoint denies only its exact address and port.
  std::optional<Entry> decide(const Addr& addr, uint16_t port) const {
    std::optional<Entry> winner;
    auto consider = [&](const Entry& e) {
      if (!e.rule.matches(addr, port)) return;
      if (!winner || beats(e, *winner)) winner = e;
    };
    for (const auto& e : entries) consider(e);
    for (const auto& e : lateEntries(addr, port)) consider(e);
    if (auto e = hostEntry(addr, port)) consider(*e);
    if (port != 0 && endpoints && endpoints->has(AddrPort(addr, port))) {
      consider(Entry{singleAddress(addr, port), true, false, false, "a cdp browser endpoint"});
    }
    return winner;
  }
};

namespace {

// Each new State gets endpoint and late lists of its own; only With shares them.
std::shared_ptr<Policy::State> newState(std::string base) {
  auto s = std::make_shared<Policy::State>();
  s->base = std::move(base);
  s->endpoints = std::make_shared<Endpoints>();
  s->late = std::make_shared<LateList>();
  s->hosts = AddrCache::Process();
  return s;
}

}  // namespace

// Drops the zone and unmaps, then unwraps NAT64 (last four bytes) and 6to4 (bytes 2-5) to the IPv4
// they carry, so 2002:0a00:0001:: becomes 10.0.0.1. A non-empty reason means the result lies in an
// always-denied range, and check refuses it before any rule is weighed.
Normalized normalize(const Addr& addr) {
  static const Prefix kNat64 = *Prefix::Parse("64:ff9b::/96");
  static const Prefix k6to4 = *Prefix::Parse("2002::/16");
  Addr a = addr.WithZone({}).Unmap();
  if (a.Is6()) {
    const auto& b = a.As16();
    if (kNat64.Contains(a)) {
      a = Addr::V4({b[12], b[13], b[14], b[15]});
    } else if (k6to4.Contains(a)) {
      a = Addr::V4({b[2], b[3], b[4], b[5]});
    }
  }
  for (const auto& row : alwaysDenied()) {
    if (row.prefix.Contains(a)) return {a, std::string(row.text)};
  }
  return {a, {}};
}

// Special ranges marked local are allowed and the rest denied. They carry no port and are not user
// rules, so a user rule of the same length outranks them.
Policy Local(const std::vector<uint16_t>& ports) {
  auto s = newState("every public address, this machine, and the local network");
  for (const auto& range : specialRanges()) {
    s->entries.push_back(Entry{mustRule(range.prefix), !range.local, false, false, ""});
  }
  s->protect(ports);
  return Policy(std::move(s));
}

// Every special range is denied, leaving only addresses outside them.
Policy Remote(const std::vector<uint16_t>& ports) {
  auto s = newState("every public address");
  for (const auto& range : specialRanges()) {
    s->entries.push_back(Entry{mustRule(range.prefix), true, false, false, ""});
  }
  s->protect(ports);
  return Policy(std::move(s));
}

// Allows are appended before denies, but beats favours deny on a full tie, so a rule given both as
// an allow and as a deny ends up denying.
Policy Policy::With(const Rules& allow, const Rules& deny) const {
  if (!state_) return Policy();
  auto s = std::make_shared<State>();
  s->base = state_->base;
  s->entries = state_->entries;
  s->allow = state_->allow;
  s->deny = state_->deny;
  s->userAllow = state_->userAllow;
  s->userDeny = state_->userDeny;
  s->hostPorts = state_->hostPorts;
  s->hostBits = state_->hostBits;
  s->hard = state_->hard;
  s->hardBits = state_->hardBits;
  s->exposed = state_->exposed;
  s->hosts = state_->hosts;
  s->endpoints = state_->endpoints;
  s->late = state_->late;
  s->live = state_->live;
  for (const auto& r : canonicalRules(allow)) {
    s->userAllow.push_back(r);
    s->allow.push_back(r);
    s->entries.push_back(Entry{r, false, true, false, ""});
  }
  for (const auto& r : canonicalRules(deny)) {
    s->userDeny.push_back(r);
    s->deny.push_back(r);
    s->entries.push_back(Entry{r, true, true, false, ""});
  }
  return Policy(std::move(s));
}

base::Error Policy::check(const Addr& addr, uint16_t port) const {
  AddrPort asked(addr, port);
  if (!state_) return Denied(asked, {}, "", "no policy");
  // A zero address would match no range and no rule, and so be allowed.
  if (!addr.IsValid()) return Denied({}, {}, "", "not an IP address");
  // Rules judge the normalized address, while the denial is passed both the asked and the
  // normalized address.
  Normalized n = normalize(addr);
  if (!n.reason.empty()) return Denied(asked, n.addr, "", n.reason);
  auto winner = state_->decide(n.addr, port);
  if (!winner || !winner->deny) return {};
  return Denied(asked, n.addr, winner->rule.String(), winner->why);
}

namespace {

const char kScanWhy[] = "a browser debugging port: ";

}  // namespace

// Steps of the stream check around the live scan. `pre` settles the
// connect without a scan when it can; `post` judges the scan's answer.
struct StreamCheck {
  // Three outcomes: an error that denies; an empty error that allows without a scan (no scan hook,
  // port 0, an exposed port, or a host elsewhere); and nullopt, meaning the caller must scan and
  // then call post.
  static std::optional<base::Error> pre(const Policy& p, const std::shared_ptr<Policy::State>& s, const Addr& addr,
                                        uint16_t port) {
    if (auto err = p.check(addr, port)) return err;
    if (!s || !s->live || !s->live->scan || port == 0) return base::Error();
    if (contains(s->exposed, port)) return base::Error();
    // Connects to other hosts never wait for the scan.
    if (!p.onThisMachine(normalize(addr).addr)) return base::Error();
    return std::nullopt;
  }

  // A failed scan denies. A port the scan shows is recorded as late through GuardPort, which calls
  // found only when the port is new. check then runs again and now meets that port's hard denial.
  static base::Error post(const Policy& p, const std::shared_ptr<Policy::State>& s, const Addr& addr, uint16_t port,
                          const base::Result<std::vector<uint16_t>>& scanned) {
    if (!scanned.ok()) {
      return Denied(AddrPort(addr, port), normalize(addr).addr, "", kScanWhy + scanned.error().Text());
    }
    if (!contains(*scanned, port)) return {};
    if (p.GuardPort(port) && s->live->found) s->live->found(port);
    return p.check(addr, port);
  }
};

loop::Task<base::Error> Policy::AsyncCheckStream(Addr addr, uint16_t port, std::stop_token stop) const {
  using boost::asio::experimental::awaitable_operators::operator||;
  // The coroutine holds its own reference to the State, so the State outlives the caller's Policy
  // across suspension.
  auto s = state_;
  Policy self(s);
  if (auto settled = StreamCheck::pre(self, s, addr, port)) co_return *settled;
  auto live = s->live;  // kept alive across the wait
  base::Result<std::vector<uint16_t>> scanned = std::vector<uint16_t>{};
  // There are three ways to wait: a scan that takes the stop token itself, a scan raced against
  // the token when stopping is possible, or a plain scan. In the race a winning token returns
  // ErrCanceled at once.
  if (live->scanUntil) {
    scanned = co_await live->scanUntil(stop);
  } else if (stop.stop_possible()) {
    std::vector<std::stop_token> tokens{stop};
    auto got = co_await (live->scan() || loop::WaitAny(std::move(tokens)));
    if (got.index() == 1) co_return base::ErrCanceled;
    scanned = std::get<0>(std::move(got));
  } else {
    scanned = co_await live->scan();
  }
  // A stop that arrives while the scan completes still cancels instead of judging the result.
  if (stop.stop_requested()) co_return base::ErrCanceled;
  co_return StreamCheck::post(self, s, addr, port, scanned);
}

// nullopt means a scan is needed that can't be had at once: there is no now hook, or it had no
// answer.
std::optional<base::Error> Policy::CheckStreamNow(const Addr& addr, uint16_t port) const {
  if (auto settled = StreamCheck::pre(*this, state_, addr, port)) return settled;
  if (!state_->live->now) return std::nullopt;
  auto ports = state_->live->now();
  if (!ports) return std::nullopt;
  return StreamCheck::post(*this, state_, addr, port, base::Result<std::vector<uint16_t>>(std::move(*ports)));
}

base::Error Policy::checkStream(const Addr& addr, uint16_t port) const {
  if (auto settled = StreamCheck::pre(*this, state_, addr, port)) return *settled;
  // On the loop thread the scan can't be awaited, so only a cached answer can allow, and without
  // one the connect is denied. On any other thread the call blocks until the scan finishes.
  if (loop::OnLoopThread()) {
    if (state_->live->cached) {
      if (auto ports = state_->live->cached()) {
        return StreamCheck::post(*this, state_, addr, port, base::Result<std::vector<uint16_t>>(std::move(*ports)));
      }
    }
    return Denied(AddrPort(addr, port), normalize(addr).addr, "",
                  std::string(kScanWhy) + "can't wait for the scan on the event loop");
  }
  auto scanned = loop::BlockOn(state_->live->scan());
  return StreamCheck::post(*this, state_, addr, port, scanned);
}

// A port is exposed only if it is known and not driven. Driven ports always turn hard, and known
// ones unless exposed now or earlier. For known {9222, 9223}, driven {9223} and expose {9222,
// 9223}, only 9222 is exposed and 9223 turns hard.
void Policy::Guard(const std::vector<uint16_t>& known, const std::vector<uint16_t>& driven,
                   const std::vector<uint16_t>& expose) {
  if (!state_) return;
  auto& s = *state_;
  for (auto port : expose) {
    if (port != 0 && !contains(s.exposed, port) && !contains(driven, port) && contains(known, port)) {
      s.exposed.push_back(port);
    }
  }
  for (auto port : driven) s.protectPort(port, true);
  for (auto port : known) {
    if (!contains(s.exposed, port)) s.protectPort(port, true);
  }
  s.hosts = AddrCache::Process();
}

// Affects this State only; a State made earlier by With keeps the hooks it copied.
void Policy::Live(LiveHooks hooks) {
  if (state_) state_->live = std::make_shared<const LiveHooks>(std::move(hooks));
}

bool Policy::hasLiveScan() const { return state_ && state_->live && state_->live->scan; }

// True only when the port is newly recorded as late. Ports hard from Guard, exposed ports and port
// 0 are never recorded.
bool Policy::GuardPort(uint16_t port) const {
  if (!state_ || !state_->late || port == 0) return false;
  if (state_->hardBits.test(port) || contains(state_->exposed, port)) return false;
  return state_->late->add(port);
}

bool Policy::isHard(uint16_t port) const { return state_ && state_->isHard(port); }

// A failed lookup of this machine's addresses counts as local, so a stream check waits for the
// scan instead of skipping it.
bool Policy::onThisMachine(const Addr& addr) const {
  if (addr.IsLoopback()) return true;
  if (!state_ || !state_->hosts) return false;
  auto mine = state_->hosts->isHost(addr);
  return !mine.ok() || *mine;
}

std::vector<uint16_t> Policy::LatePorts() const {
  if (!state_ || !state_->late) return {};
  return state_->late->list();
}

// Tries port 0 plus every port that a protection, the late list, a recorded endpoint or a port
// rule covering this address names. Answers true if any of those ports wins an allow or matches
// nothing.
bool Policy::AllowsAny(const Addr& addr) const {
  if (!state_ || !addr.IsValid()) return false;
  Normalized n = normalize(addr);
  if (!n.reason.empty()) return false;
  std::vector<uint16_t> ports{0};
  ports.insert(ports.end(), state_->hostPorts.begin(), state_->hostPorts.end());
  if (state_->late) {
    auto late = state_->late->list();
    ports.insert(ports.end(), late.begin(), late.end());
  }
  if (state_->endpoints) {
    auto recorded = state_->endpoints->ports(n.addr);
    ports.insert(ports.end(), recorded.begin(), recorded.end());
  }
  for (const auto& e : state_->entries) {
    if (e.rule.port != 0 && e.rule.prefix.Contains(n.addr)) ports.push_back(e.rule.port);
  }
  for (auto port : ports) {
    auto winner = state_->decide(n.addr, port);
    if (!winner || !winner->deny) return true;
  }
  return false;
}

std::vector<Addr> Policy::Filter(const std::vector<Addr>& addrs) const {
  std::vector<Addr> out;
  if (!state_) return out;
  for (const auto& a : addrs) {
    // Kept addresses are unmapped, so a mapped IPv4 address comes out as plain IPv4.
    if (AllowsAny(a)) out.push_back(a.Unmap());
  }
  return out;
}

namespace {

// Datagrams may never go to the unspecified address, to multicast, to the limited broadcast, or to
// any IPv4 address the cache reports as broadcast; a failed broadcast lookup refuses too. Empty
// text means none of these applies.
std::string datagramNever(const Addr& addr, const std::shared_ptr<AddrCache>& cache) {
  Addr a = addr.WithZone({}).Unmap();
  if (a.IsUnspecified()) return "the unspecified address is always refused";
  if (a.IsMulticast()) return "multicast is always refused";
  if (a == Addr::V4({255, 255, 255, 255})) return "broadcast is always refused";
  if (a.Is4() && cache) {
    auto bcast = cache->isBroadcast(a);
    if (!bcast.ok()) return "this machine's broadcast addresses are unknown: " + bcast.error().Text();
    if (*bcast) return "broadcast is always refused";
  }
  return {};
}

}  // namespace

base::Error Policy::CheckDatagram(const Addr& addr, uint16_t port) const {
  std::shared_ptr<AddrCache> cache = state_ ? state_->hosts : nullptr;
  AddrPort asked(addr, port);
  if (!addr.IsValid()) return Denied({}, {}, "", "not an IP address");
  if (auto why = datagramNever(addr, cache); !why.empty()) return Denied(asked, {}, "", why);
  Normalized n = normalize(addr);
  if (n.addr != addr.WithZone({}).Unmap()) {
    if (auto why = datagramNever(n.addr, cache); !why.empty()) return Denied(asked, n.addr, "", why);
  }
  return check(addr, port);
}

std::string Policy::Summary() const {
  if (!state_) return "nothing";
  std::string out = state_->base;
  if (!state_->userAllow.empty()) out += "; also allows " + join(ruleStrings(state_->userAllow), ", ");
  if (!state_->userDeny.empty()) out += "; also denies " + join(ruleStrings(state_->userDeny), ", ");
  if (!state_->exposed.empty()) {
    std::vector<std::string> ports;
    for (auto p : state_->exposed) ports.push_back(std::to_string(p));
    out += "; exposes debugging ports " + join(ports, ", ");
  }
  return out;
}

std::vector<std::string> Policy::Allow() const {
  if (!state_) return {};
  return ruleStrings(state_->allow);
}

std::vector<std::string> Policy::Deny() const {
  if (!state_) return {};
  // Endpoint rules are appended after the stored denials, skipping any whose text is already
  // listed.
  auto out = ruleStrings(state_->deny);
  if (state_->endpoints) {
    for (const auto& r : state_->endpoints->rules()) {
      auto text = r.String();
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

void Policy::setAddrCacheForTest(std::shared_ptr<AddrCache> cache) {
  if (state_) state_->hosts = std::move(cache);
}

namespace {

// Drops port 0 and invalid addresses and stores the normalized address. It also removes duplicates
// that normalization creates, such as a mapped and a plain form of one IPv4 address.
std::vector<AddrPort> normalizeEndpoints(const std::vector<AddrPort>& list) {
  std::vector<AddrPort> out;
  for (const auto& ap : list) {
    if (ap.port() == 0 || !ap.addr().IsValid()) continue;
    AddrPort n(normalize(ap.addr()).addr, ap.port());
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

// Case-insensitive "localhost" with at most one trailing dot, so "LocalHost." matches and
// "localhost.." does not.
bool isLocalhost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.size() != 9) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(host[i])) != "localhost"[i]) return false;
  }
  return true;
}

// Tried in order: an IP literal answers itself, then a hosts table entry (one listed with no
// addresses fails), then localhost's fixed pair, then the given lookup or the system one. An empty
// lookup answer is an error.
base::Result<std::vector<Addr>> resolveHost(const base::Context& ctx, const std::string& host, const Hosts* hosts,
                                            const LookupFunc& lookup) {
  if (auto a = Addr::Parse(host)) return std::vector<Addr>{*a};
  if (hosts) {
    auto [addrs, listed] = hosts->Lookup("ip", host);
    if (listed) {
      if (addrs.empty()) return base::Error::New("no addresses");
      return addrs;
    }
  }
  if (isLocalhost(host)) return std::vector<Addr>{Addr::V4({127, 0, 0, 1}), *Addr::Parse("::1")};
  auto got = lookup ? lookup(ctx, "ip", host) : SystemLookup(ctx, "ip", host);
  if (!got.ok()) return got.error();
  if (got->empty()) return base::Error::New("no addresses");
  return got;
}

// A decimal port from 1 to 65535; leading zeros are fine.
std::optional<uint16_t> endpointPort(std::string_view text) {
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Zeros are stripped down to one character, so "0080" reads as 80, while "000" reads as 0 and is
  // refused.
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

// Each text is resolved on its own: a failure is recorded and the rest go on. The result can hold
// both addresses and an error that lists every failure on its own line.
ResolvedEndpoints ResolveEndpoints(const base::Context& ctx, const std::vector<std::string>& texts, const Hosts* hosts,
                                   const LookupFunc& lookup) {
  ResolvedEndpoints out;
  std::vector<std::string> failed;
  for (const auto& text : texts) {
    std::string why;
    auto hp = SplitHostPort(text, &why);
    if (!hp) {
      failed.push_back(why);
      continue;
    }
    auto port = endpointPort(hp->port);
    if (!port) {
      failed.push_back("endpoint " + text + ": bad port");
      continue;
    }
    auto addrs = resolveHost(ctx, hp->host, hosts, lookup);
    if (!addrs.ok()) {
      failed.push_back("endpoint " + text + ": " + addrs.error().Text());
      continue;
    }
    // Zones are dropped and mapped forms unmapped before storing.
    for (const auto& a : *addrs) out.list.emplace_back(a.WithZone({}).Unmap(), *port);
  }
  if (!failed.empty()) out.err = base::Error::New(join(failed, "\n"));
  return out;
}

void Policy::ProtectEndpoints(const std::string& id, const std::vector<AddrPort>& list) const {
  if (state_ && state_->endpoints) state_->endpoints->set(id, normalizeEndpoints(list));
}

void Policy::AddProtectedEndpoints(const std::string& id, const std::vector<AddrPort>& list) const {
  if (state_ && state_->endpoints) state_->endpoints->merge(id, normalizeEndpoints(list));
}

std::vector<AddrPort> Policy::ProtectedEndpoints(const std::string& id) const {
  if (!state_ || !state_->endpoints) return {};
  return state_->endpoints->get(id);
}

base::Error Policy::ProtectBrowser(const base::Context& ctx, const std::string& id,
                                   const std::vector<std::string>& texts, const Hosts* hosts,
                                   const LookupFunc& lookup) const {
  auto resolved = ResolveEndpoints(ctx, texts, hosts, lookup);
  if (resolved.err) {
    // What failed to resolve this time stays protected under its old addresses.
    auto before = ProtectedEndpoints(id);
    resolved.list.insert(resolved.list.end(), before.begin(), before.end());
  }
  // set replaces the id's list, so endpoints from texts no longer given are dropped only when
  // every text resolved.
  ProtectEndpoints(id, resolved.list);
  return resolved.err;
}

base::Error Policy::RefreshBrowser(const base::Context& ctx, const std::string& id,
                                   const std::vector<std::string>& texts, const Hosts* hosts,
                                   const LookupFunc& lookup) const {
  // Only texts with a host name are resolved again; literal addresses and texts that fail to split
  // are skipped. The results are merged, so a refresh adds addresses and never removes any.
  std::vector<std::string> names;
  for (const auto& text : texts) {
    auto hp = SplitHostPort(text);
    if (hp && !Addr::Parse(hp->host)) names.push_back(text);
  }
  if (names.empty()) return {};
  auto resolved = ResolveEndpoints(ctx, names, hosts, lookup);
  AddProtectedEndpoints(id, resolved.list);
  return resolved.err;
}

}  // namespace zelk::policy
