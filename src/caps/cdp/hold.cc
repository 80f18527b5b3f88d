// Held and unknown sessions, the guard's bounds and its watchdog: the guard
// shows the page a session, or judges a command on it, only once it knows
// the session's target and whether that target is protected.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/limits.h"
#include "json/number.h"

namespace zelk::caps::cdp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNeverRegistered =
    "cdp: a session zelk doesn't know never registered: {}; refusing its commands";

bool Settled(const NavGuard& nt) { return nt.done; }

}  // namespace

// --- Bounds ------------------------------------------------------------------

std::chrono::milliseconds EnvDuration(const char* name, std::chrono::milliseconds fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view text(raw);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  base::Result<std::chrono::nanoseconds> ns = base::ParseDuration(text);
  if (!ns.ok() || ns->count() <= 0) return fallback;
  // Below a millisecond the bound would read as zero, which stands for "not
  // set"; the shortest bound is one millisecond.
  auto ms = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*ns));
  return std::min(ms, fallback);
}

Bounds BoundsFromEnv() {
  Bounds b;
  b.idle = EnvDuration("ZELK_CDP_GUARD_IDLE", b.idle);
  b.limit = EnvDuration("ZELK_CDP_GUARD_LIMIT", b.limit);
  return b;
}

std::string BoundsExpired(const Bounds& b, Clock::time_point start, Clock::time_point progress,
                          std::chrono::nanoseconds awayAt, Clock::time_point now, std::chrono::nanoseconds away) {
  if (now - start >= b.limit) return "its guard wasn't ready in " + base::FormatDuration(b.limit);
  Clock::time_point last = progress > start ? progress : start;
  // Time the relay itself spent not reading the browser is not the
  // target's silence.
  auto idle = (now - last) - (away - awayAt);
  if (idle >= b.idle) return "its guard made no progress in " + base::FormatDuration(b.idle);
  return {};
}

std::chrono::milliseconds Guard::WatchPeriod() const {
  auto smaller = std::min(core_.bounds().idle, core_.bounds().limit);
  return std::max(std::chrono::milliseconds{50}, smaller / 4);
}

// --- Held sessions -----------------------------------------------------------

std::vector<std::string> Guard::ExpireHold(const std::string& session) {
  GuardLock lock(mu_);
  return held_.Expire(session);
}

// --- Progress and the watchdog -------------------------------------------

void NavGuards::Moved(NavGuard& nt, Clock::time_point now) {
  nt.progress = now;
  nt.awayAt = r_.core.reads().Away(now);
}

void NavGuards::Progress(const Message& m) {
  if (Empty() && rec_.unknown.empty()) return;
  auto now = Clock::now();
  if (!m.id) {
    if (auto u = rec_.unknown.find(m.sessionId); u != rec_.unknown.end()) {
      Moved(*u->second, now);
      return;
    }
  }
  if (m.sessionId.empty()) return;
  if (std::shared_ptr<NavGuard> n = OfSession(m.sessionId)) Moved(*n, now);
}

std::vector<std::string> Guard::NavWatch(Clock::time_point now) {
  GuardLock lock(mu_);
  std::chrono::nanoseconds away = core_.reads().Away(now);
  for (const auto& [id, nt] : navs_.All()) {
    std::string_view who = nt->worker ? "a worker's guard" : "a target's navigation guard";
    if (!Settled(*nt)) {
      if (std::string r = BoundsExpired(core_.bounds(), nt->start, nt->progress, nt->awayAt, now, away); !r.empty()) {
        core_.Log(fmt::format("cdp: {} failed: {}; refusing its commands", who, r));
        nt->reason = r;
        nt->Settle(true);
      }
    }
    if (nt->confirmation && !nt->confirmation->done) {
      Confirmation& c = *nt->confirmation;
      if (std::string r = BoundsExpired(core_.bounds(), c.start, c.progress, c.awayAt, now, away); !r.empty()) {
        core_.Log(fmt::format("cdp: {} failed: {}; refusing its commands", who, r));
        c.reason = r;
        c.Settle(true);
      }
    }
  }
  // A frames gate waits no longer than its own bound either.
  documents_.ExpireGates(now);
  navs_.ResolveUnknown();
  for (auto& [session, entry] : navs_.State().unknown) {
    if (Settled(*entry)) continue;
    if (std::string r = BoundsExpired(core_.bounds(), entry->start, entry->progress, entry->awayAt, now, away);
        !r.empty()) {
      core_.Log(fmt::format(kNeverRegistered, r));
      entry->reason = r;
      entry->Settle(true);
    }
  }
  return {};
}

// --- Unknown sessions and waits ----------------------------------------------

std::shared_ptr<base::Signal> NavGuards::SessionWait(const std::string& s) {
  if (r_.sessions.Known(s)) {
    const Session* session = r_.sessions.Find(s);
    if (session == nullptr) return nullptr;
    std::string type = session->typ;
    if (std::shared_ptr<Target> t = r_.targets.Find(session->target); t && !t->typ.empty()) type = t->typ;
    if (!PageTargetType(type) && !WorkerTargetType(type)) return nullptr;
    std::shared_ptr<NavGuard> nav = OfTarget(session->target);
    if (!nav) return nullptr;
    const NavGuard& g = *nav;
    if (!g.done) return g.ready;
    if (g.confirmation && !g.confirmation->done) return g.confirmation->ready;
    if (g.framesGate && !g.framesGate->Closed()) return g.framesGate;
    return nullptr;
  }
  // A session forgotten already will not be announced again: its commands
  // go on and are refused as unknown.
  if (r_.sessions.Gone(s)) return nullptr;
  auto it = rec_.unknown.find(s);
  if (it == rec_.unknown.end()) {
    // Past the bound a session id the page made up is judged at once, and
    // refused as unknown.
    if (rec_.unknown.size() >= kMaxUnknownSessions) return nullptr;
    it = rec_.unknown.emplace(s, nullptr).first;
  }
  std::shared_ptr<NavGuard>& entry = it->second;
  if (!entry) {
    auto now = Clock::now();
    entry = std::make_shared<NavGuard>();
    entry->ready = std::make_shared<base::Signal>();
    entry->start = entry->progress = now;
    entry->awayAt = r_.core.reads().Away(now);
    r_.core.Log("cdp: holding commands on a session zelk doesn't know yet");
  }
  return Settled(*entry) ? nullptr : entry->ready;
}

bool Guard::BrowserScope(const std::string& session) {
  GuardLock lock(mu_);
  return sessions_.BrowserLevel(session);
}

std::shared_ptr<base::Signal> Guard::CommandWait(const Command& c) {
  if (!BrowserScope(c.session)) {
    GuardLock lock(mu_);
    return navs_.SessionWait(c.session);
  }
  // These name their target for a rule of their own, which judges them at
  // once.
  if (c.method == "Target.detachFromTarget" || c.method == "Target.getTargetInfo") return nullptr;
  GuardLock lock(mu_);
  std::string target = c.Str("targetId");
  if (target.empty()) return nullptr;
  std::shared_ptr<NavGuard> nav = navs_.OfTarget(target);
  if (!nav || targets_.Protected(target)) return nullptr;
  const NavGuard& g = *nav;
  if (g.confirmation && !g.confirmation->done) return g.confirmation->ready;
  return nullptr;
}

void Guard::ForgetUnknown(const std::string& session) {
  GuardLock lock(mu_);
  auto it = navs_.State().unknown.find(session);
  if (it != navs_.State().unknown.end() && Settled(*it->second)) navs_.State().unknown.erase(it);
}

}  // namespace zelk::caps::cdp
