/*
 * Keeps auto-attached sessions whose targets have no URL yet in a map keyed by session id. Each
 * hold ends in one of three ways: Release when the target gets a URL, Expire when its time runs
 * out, or Drop when the target is gone. Hold files the record and, when the target waits for the
 * debugger, returns the command that lets it run. Release and Expire hand back commands for the
 * browser, and Release also builds the Target.attachedToTarget events replayed to the page. Every
 * step goes through the Reads parts and expects the guard's lock.
 */
#include "caps/cdp/held.h"

#include <fmt/format.h>

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"

namespace zelk::caps::cdp {

std::vector<std::string> HeldSessions::Hold(const std::string& parent, const json::Value& params, bool waiting,
                                            const TargetInfo& t) {
  std::string session = internal::Text(params.Find("sessionId"));
  File(session, HeldSession{t.targetId, parent, t.type, params, waiting});
  r_.core.Log(
      fmt::format("cdp: holding an auto-attached session until its target has a URL target={} session={} "
                  "parent={} waiting={}",
                  t.targetId, session, parent, waiting));
  // A waiting target is resumed at once even though it is held; the page learns of the session
  // only at Release.
  if (waiting) return {r_.sessions.Resume(session, t.targetId)};
  return {};
}

std::optional<HeldSession> HeldSessions::Take(const std::string& session) {
  auto it = held_.find(session);
  if (it == held_.end()) return std::nullopt;
  HeldSession h = std::move(it->second);
  held_.erase(it);
  return h;
}

std::vector<std::pair<std::string, HeldSession>> HeldSessions::TakeTarget(const std::string& target) {
  std::vector<std::pair<std::string, HeldSession>> out;
  // Erases while iterating: erase returns the next iterator, so no entry is skipped.
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.target != target) {
      ++it;
      continue;
    }
    out.emplace_back(it->first, std::move(it->second));
    it = held_.erase(it);
  }
  return out;
}

BrowserVerdict HeldSessions::Release(const TargetInfo& info, const json::Value* infoValue) {
  BrowserVerdict v;
  std::shared_ptr<Target> t = r_.targets.Find(info.targetId);
  for (auto& [s, detail] : TakeTarget(info.targetId)) {
    // A target without a record cannot be shown to be unprotected.
    if (!t || t->isProtected) {
      for (std::string& c : r_.sessions.HideAndDetach(s, detail.parent, info.targetId, detail.waiting))
        v.send.push_back(std::move(c));
      continue;
    }
    r_.core.Log(
        fmt::format("cdp: released an auto-attached session after its target got a URL target={} session={} parent={}",
                    info.targetId, s, detail.parent));
    r_.sessions.Register(s, Target{.id = t->id, .typ = detail.typ}, detail.parent, false);
    for (std::string& c : r_.navs.Touch(t->id, detail.typ)) v.send.push_back(std::move(c));
    // The replay starts from the browser's original attach params. The current target info,
    // redacted, replaces the stale one that had no URL. waitingForDebugger is forced false because
    // Hold already returned the resume for a waiting target.
    json::Value replay = detail.params;
    if (infoValue != nullptr && infoValue->IsObject()) {
      json::Value current = *infoValue;
      RedactInfo(r_.core, r_.targets, &current, info);
      replay.Set("targetInfo", std::move(current));
    }
    replay.Set("waitingForDebugger", json::Value::Bool(false));
    json::Value event = json::Value::Object();
    event.Set("method", json::Value::String("Target.attachedToTarget"));
    event.Set("params", std::move(replay));
    // An empty parent means the attach was at browser level, so the replayed event carries no
    // sessionId.
    if (!detail.parent.empty()) event.Set("sessionId", json::Value::String(detail.parent));
    v.page.push_back(cdp::Encode(event));
  }
  return v;
}

std::vector<std::string> HeldSessions::Expire(const std::string& session) {
  std::optional<HeldSession> h = Take(session);
  if (!h) return {};
  r_.core.Log(fmt::format("cdp: an auto-attached target never got a URL target={} session={} parent={} waiting={}",
                          h->target, session, h->parent, h->waiting));
  std::vector<std::string> out = r_.sessions.HideAndDetach(session, h->parent, h->target, h->waiting);
  r_.unknown.ResolveUnknown();
  return out;
}

void HeldSessions::Drop(const std::string& target) {
  for (auto& [s, detail] : TakeTarget(target)) r_.sessions.Hide(s);
}

}  // namespace zelk::caps::cdp
