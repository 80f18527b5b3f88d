/*
 * Keeps the guard's record of shown, hidden, refused, browser-level and forgotten sessions and of
 * the page's own contexts. It answers questions about a session from that record and from the
 * parts in Reads: the relay session, targets, held sessions and the navigation table. Per-session
 * lookups of target and type go through Find, so only shown sessions have them. HideAndDetach and
 * Resume build commands through Calls and return their bytes for the caller to send.
 */
#include "caps/cdp/sessions.h"

#include <fmt/format.h>

#include "caps/cdp/guard.h"

namespace zelk::caps::cdp {

const Session* Sessions::Find(const std::string& id) const {
  auto it = rec_.sessions.find(id);
  return it == rec_.sessions.end() ? nullptr : &it->second;
}

std::shared_ptr<Target> Sessions::TargetOf(const std::string& session) const {
  const Session* s = Find(session);
  return s == nullptr ? nullptr : r_.targets.Find(s->target);
}

std::string Sessions::TargetIdOf(const std::string& session) const {
  const Session* s = Find(session);
  return s == nullptr ? std::string() : s->target;
}

// Unlike TargetIdOf, this gives "" when the shown session's target has no record in targets.
std::string Sessions::RecordedTargetIdOf(const std::string& session) const {
  std::shared_ptr<Target> t = TargetOf(session);
  return t ? t->id : std::string();
}

std::string Sessions::TypeOf(const std::string& session) const {
  std::shared_ptr<Target> t = TargetOf(session);
  const Session* s = Find(session);
  // The target's type wins; the type stored in the session is used only when its target has no
  // record.
  return t ? t->typ : (s != nullptr ? s->typ : std::string());
}

void Sessions::Register(const std::string& id, const Target& t, const std::string& parent, bool waiting) {
  // Re-registering an id replaces its entry and clears its refused flag, though the bounded
  // refused set may still hold the id.
  rec_.sessions[id] = Session{id, t.id, parent, t.typ, false, waiting};
  if (t.typ == "browser") rec_.browserSessions.insert(id);
}

void Sessions::AddBrowserSession(const std::string& id) { rec_.browserSessions.insert(id); }

void Sessions::AddOwnContext(const std::string& ctx) { rec_.ownContexts.insert(ctx); }

bool Sessions::BrowserLevel(const std::string& session) const {
  // An empty session id means a command at browser level.
  return session.empty() || rec_.browserSessions.count(session) != 0;
}

bool Sessions::OwnContext(const std::string& ctx) const { return !ctx.empty() && rec_.ownContexts.count(ctx) != 0; }

bool Sessions::Known(const std::string& s) const {
  // Empty and the relay session count as known; forgotten (gone) sessions are not consulted.
  return s.empty() || s == r_.core.RelaySession() || rec_.sessions.count(s) != 0 || r_.held.Holds(s) ||
         rec_.hidden.count(s) != 0 || rec_.refused.Has(s) || rec_.browserSessions.count(s) != 0 ||
         r_.navTable.OfSession(s) != nullptr;
}

bool Sessions::Refused(const std::string& s) const {
  // A session with an empty id is never refused; an unknown one is not refused either, since it
  // falls through to Find and gets null.
  if (s.empty()) return false;
  if (s == r_.core.RelaySession() || rec_.hidden.count(s) != 0 || rec_.refused.Has(s) || r_.held.Holds(s) ||
      r_.navTable.OfSession(s) != nullptr) {
    return true;
  }
  const Session* v = Find(s);
  return v != nullptr && (v->refused || r_.targets.Protected(v->target));
}

std::string Sessions::Resume(const std::string& session, const std::string& target) {
  OwnCall resume = r_.calls.New(session, "Runtime.runIfWaitingForDebugger", std::nullopt, false);
  LogFunc logf = r_.core.logf();
  // The callback keeps copies of logf, target and session, so it does not depend on this object or
  // on the caller's strings.
  resume.call->fn = [logf, target, session](const Message& answer) {
    logf(answer.error.empty()
             ? fmt::format("cdp: resumed an auto-attached session target={} session={}", target, session)
             : fmt::format("cdp: could not resume an auto-attached session target={} session={}", target, session));
    return std::vector<std::string>{};
  };
  return resume.bytes;
}

std::vector<std::string> Sessions::HideAndDetach(const std::string& session, const std::string& parent,
                                                 const std::string& target, bool waiting) {
  // Hiding comes first. The resume command goes out before the detach, so a session waiting for
  // the debugger is run before it leaves; the detach is sent on the parent session and names the
  // child in sessionId.
  rec_.hidden.insert(session);
  r_.core.Log(fmt::format(
      "cdp: detached an auto-attached session on a protected origin target={} session={} parent={} waiting={}", target,
      session, parent, waiting));
  std::vector<std::string> out;
  if (waiting) out.push_back(Resume(session, target));
  json::Value p = json::Value::Object();
  p.Set("sessionId", json::Value::String(session));
  out.push_back(r_.calls.New(parent, "Target.detachFromTarget", std::move(p), false).bytes);
  return out;
}

std::vector<Session> Sessions::RefuseTarget(const std::string& target) {
  std::vector<Session> out;
  for (auto& [id, s] : rec_.sessions) {
    // Already refused sessions are skipped, so a second call for the same target returns nothing.
    if (s.target != target || s.refused) continue;
    s.refused = true;
    rec_.refused.Add(id);
    out.push_back(s);
  }
  return out;
}

void Sessions::Forget(const std::string& id) {
  // An empty id is not recorded as gone. The hidden set and owned contexts are not touched here.
  if (!id.empty()) rec_.gone.Add(id);
  rec_.sessions.erase(id);
  rec_.browserSessions.erase(id);
  gone_.AnnounceSession(id);
}

}  // namespace zelk::caps::cdp
