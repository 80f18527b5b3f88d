#include "caps/cdp/browser_table.h"

#include <array>

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"

namespace zelk::caps::cdp {
namespace {

using Decided = std::optional<BrowserVerdict>;

Decided Answer(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  if (!m.id) return std::nullopt;
  return BrowserAnswer(g.rooms(), m, raw);
}

Decided DebuggerEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  if (!m.method.starts_with("Debugger.")) return std::nullopt;
  return g.rooms().debugger.Event(m, raw);
}

Decided RelaySession(Guard& g, const Message& m, std::string_view) ZELK_REQUIRES(kGuardLock) {
  if (m.sessionId.empty() || m.sessionId != g.rooms().core.RelaySession()) return std::nullopt;
  return RelayEvent(g.rooms(), m);
}

Decided NavigationSession(Guard& g, const Message& m, std::string_view) ZELK_REQUIRES(kGuardLock) {
  std::shared_ptr<NavGuard> nt = g.rooms().navTable.OfSession(m.sessionId);
  if (!nt) return std::nullopt;
  // What the navigation guard sees of requests (world requests, paused
  // requests waiting for it, redirect chains) and of execution contexts,
  // then its own reading of the event.
  BrowserVerdict out = g.rooms().gate.NavRequest(nt, m);
  out.forward.clear();
  for (std::string& c : g.rooms().worlds.NavEvent(nt, m)) out.send.push_back(std::move(c));
  for (std::string& c : g.rooms().navs.Event(nt, m)) out.send.push_back(std::move(c));
  return out;
}

Decided RefusedSession(Guard& g, const Message& m, std::string_view) ZELK_REQUIRES(kGuardLock) {
  if (!g.rooms().sessions.Refused(m.sessionId)) return std::nullopt;
  return Drop();
}

// A target whose document is not confirmed, or which shows the browser's
// error page for a protected URL, passes only the events of its
// navigations.
Decided UnconfirmedDocument(Guard& g, const Message& m, std::string_view) ZELK_REQUIRES(kGuardLock) {
  if (ErrorPageEvent(m.method)) return std::nullopt;
  bool pending = false;
  if (const Session* s = g.rooms().sessions.Find(m.sessionId)) {
    if (std::shared_ptr<NavGuard> nav = g.rooms().navTable.OfTarget(s->target)) {
      const auto& c = nav->confirmation;
      pending = c && (!c->done || c->failed);
    }
  }
  if (!pending && !g.rooms().navs.ErrorPageSession(m.sessionId)) return std::nullopt;
  return Drop();
}

Decided EventTable(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  if (const EventHandler* h = Guard::EventRow(m.method)) return (*h)(g, m, raw);
  return std::nullopt;
}

Decided StorageEvent(Guard& g, const Message& m, std::string_view) ZELK_REQUIRES(kGuardLock) {
  if (!m.method.starts_with("Storage.") && !m.method.starts_with("BackgroundService.") &&
      !m.method.starts_with("DOMStorage.")) {
    return std::nullopt;
  }
  std::optional<json::Value> params = internal::DecodeObject(m.params);
  if (params && EventProtected(g.rooms(), *params, 0)) return Drop();
  return std::nullopt;
}

constexpr std::array kRules = {
    // Answers to the page's commands and to the guard's own (guard_browser.cc).
    BrowserRule{"answers", Answer},
    // Every pause of a script goes through the debugger gate (debugger.cc).
    BrowserRule{"debugger", DebuggerEvent},
    // Sessions of the guard's own: the relay's browser session
    // (guard_browser.cc) and the navigation guards' (navguard.cc).
    BrowserRule{"relay session", RelaySession},
    BrowserRule{"navigation guard session", NavigationSession},
    // Sessions the page may not see (sessions.cc) or targets not yet
    // confirmed (navguard.cc).
    BrowserRule{"refused session", RefusedSession},
    BrowserRule{"unconfirmed document", UnconfirmedDocument},
    // The events with rules of their own, by method (guard_browser.cc).
    BrowserRule{"event table", EventTable},
    BrowserRule{"storage events", StorageEvent},
};

}  // namespace

std::span<const BrowserRule> BrowserRules() { return kRules; }

}  // namespace zelk::caps::cdp
