/*
 * Turns the origins' document patterns into Fetch request-stage interception patterns and finds
 * navigation guards by target or by their own session; Progress stamps the time on the
 * unknown-session entry or guard a browser message belongs to.
 */
#include "caps/cdp/navtable.h"

namespace zelk::caps::cdp {

NavTable::NavTable(GuardCore& core) : core_(core) {
  for (const std::string& p : core.o().DocumentPatterns()) {
    json::Value pattern = json::Value::Object();
    pattern.Set("requestStage", json::Value::String("Request"));
    pattern.Set("urlPattern", json::Value::String(p));
    rec_.patterns.push_back(cdp::Encode(pattern));
  }
}

std::shared_ptr<NavGuard> NavTable::OfTarget(const std::string& target) const {
  auto it = rec_.navTargets.find(target);
  return it == rec_.navTargets.end() ? nullptr : it->second;
}

std::shared_ptr<NavGuard> NavTable::OfSession(const std::string& session) const {
  if (session.empty()) return nullptr;
  auto it = rec_.navSessions.find(session);
  return it == rec_.navSessions.end() ? nullptr : it->second;
}

// A guard replaced by a newer one for its target is no longer current, though callers may still
// hold it.
bool NavTable::Current(const std::shared_ptr<NavGuard>& nt) const { return nt && OfTarget(nt->target) == nt; }

void NavTable::Progress(const Message& m) {
  // With nothing recorded, nothing can be stamped, so the clock is not read.
  if (Empty() && rec_.unknown.empty()) return;
  auto now = core_.Now();
  // Only events (no id) stamp an unknown session's entry; replies go on to the guard lookup.
  if (!m.id) {
    if (auto u = rec_.unknown.find(m.sessionId); u != rec_.unknown.end()) {
      Moved(*u->second, now);
      return;
    }
  }
  if (m.sessionId.empty()) return;
  if (std::shared_ptr<NavGuard> n = OfSession(m.sessionId)) Moved(*n, now);
}

}  // namespace zelk::caps::cdp
