/*
 * Holds commands on sessions until the guard knows enough to judge them. For a known page or
 * worker session, SessionWait returns the first unsettled signal: navigation, then document
 * confirmation, then the frames gate. For a session never heard of, it files an UnknownWait in the
 * navigation record, bounded in number. ResolveUnknown settles entries once their sessions are
 * known, Expire fails stale ones, and UnknownCheck phrases the refusal with any reason recorded.
 * Forget drops entries only after they settle.
 */
#include "caps/cdp/unknown.h"

#include <fmt/format.h>

#include "caps/cdp/limits.h"

namespace zelk::caps::cdp {
namespace {

constexpr std::string_view kUnknownSession = "zelk doesn't know which target this session belongs to";
constexpr std::string_view kNeverRegistered = "cdp: a session zelk doesn't know never registered";

}  // namespace

UnknownSessions::UnknownSessions(GuardCore& core, const Sessions& sessions, NavTable& table, const Targets& targets)
    : core_(core), sessions_(sessions), table_(table), targets_(targets) {}

std::shared_ptr<base::Signal> UnknownSessions::SessionWait(const std::string& s) {
  if (sessions_.Known(s)) {
    const Session* session = sessions_.Find(s);
    if (session == nullptr) return nullptr;
    std::string type = session->typ;
    // The target's type, when it has one, overrides the type recorded on the session.
    if (std::shared_ptr<Target> t = targets_.Find(session->target); t && !t->typ.empty()) type = t->typ;
    if (!PageTargetType(type) && !WorkerTargetType(type)) return nullptr;
    std::shared_ptr<NavGuard> nav = table_.OfTarget(session->target);
    if (!nav) return nullptr;
    const NavGuard& g = *nav;
    // The order matters: confirmation is awaited only once navigation is done, and the frames gate
    // only after both.
    if (!g.done) return g.ready;
    if (g.confirmation && !g.confirmation->done) return g.confirmation->ready;
    if (g.framesGate && !g.framesGate->Closed()) return g.framesGate;
    return nullptr;
  }
  // A session forgotten already will not be announced again: its commands
  // go on and are refused as unknown.
  if (sessions_.Gone(s)) return nullptr;
  auto& unknown = table_.State().unknown;
  auto it = unknown.find(s);
  if (it == unknown.end()) {
    // Past the bound a session id the page made up is judged at once, and
    // refused as unknown.
    if (unknown.size() >= kMaxUnknownSessions) return nullptr;
    // Filed as null first, so the bounded slot exists before the wait is built below.
    it = unknown.emplace(s, nullptr).first;
  }
  std::shared_ptr<UnknownWait>& entry = it->second;
  if (!entry) {
    auto now = core_.Now();
    entry = std::make_shared<UnknownWait>();
    entry->ready = std::make_shared<base::Signal>();
    entry->start = entry->progress = now;
    entry->awayAt = core_.reads().Away(now);
    core_.Log("cdp: holding commands on a session zelk doesn't know yet");
  }
  // A settled entry gives no wait, and its commands are judged at once.
  return entry->done ? nullptr : entry->ready;
}

void UnknownSessions::ResolveUnknown() {
  auto& unknown = table_.State().unknown;
  for (auto it = unknown.begin(); it != unknown.end();) {
    if (sessions_.Known(it->first)) {
      // Settled as ready and removed, so its held commands go on to be judged.
      it->second->Settle(false);
      it = unknown.erase(it);
    } else {
      ++it;
    }
  }
}

std::string UnknownSessions::Reason(const std::string& session) const {
  const auto& unknown = table_.State().unknown;
  auto it = unknown.find(session);
  // An id that was never filed gives "".
  return it == unknown.end() ? std::string() : it->second->reason;
}

std::string UnknownSessions::UnknownCheck(const Command& c) const {
  if (sessions_.Known(c.session)) return {};
  if (std::string reason = Reason(c.session); !reason.empty()) {
    return fmt::format("{}: {}", kUnknownSession, reason);
  }
  return std::string(kUnknownSession);
}

void UnknownSessions::Forget(const std::string& session) {
  auto& unknown = table_.State().unknown;
  auto it = unknown.find(session);
  // A pending entry stays, so its waiters still see it settle or expire.
  if (it != unknown.end() && it->second->done) unknown.erase(it);
}

void UnknownSessions::Expire(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds away) {
  for (auto& [session, entry] : table_.State().unknown) core_.ExpireWait(*entry, kNeverRegistered, now, away);
}

}  // namespace zelk::caps::cdp
