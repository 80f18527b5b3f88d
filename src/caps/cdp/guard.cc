#include "caps/cdp/guard.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "caps/cdp/scrub.h"
#include "json/number.h"
#include "json/writer.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

json::Value SessionParam(const std::string& session) {
  json::Value p = json::Value::Object();
  p.Set("sessionId", json::Value::String(session));
  return p;
}

}  // namespace

std::int64_t DebuggerBudgetFromEnv() {
  constexpr std::int64_t kMax = std::int64_t{64} << 20;
  const char* text = std::getenv("ZELK_CDP_DEBUGGER_BYTES");
  if (text == nullptr) return kMax;
  std::string_view trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  std::optional<std::int64_t> n = json::ParseInt64(trimmed);
  if (!n || *n < 1 || *n > kMax) return kMax;
  return *n;
}

Guard::Guard(protect::Origins origins, LogFunc logf) : core_(origins, logf) {
  hooks_ = GuardBrowserHooks();
  {
    GuardLock lock(mu_);
    debugger_.SetLimit(DebuggerBudgetFromEnv());
  }
  for (const std::string& p : core_.o().DocumentPatterns()) {
    json::Value pattern = json::Value::Object();
    pattern.Set("requestStage", json::Value::String("Request"));
    pattern.Set("urlPattern", json::Value::String(p));
    targets_.patterns.push_back(cdp::Encode(pattern));
  }
}

// --- Own calls ---------------------------------------------------------------

Guard::OwnCall Guard::NewCallLocked(const std::string& session, std::string_view method,
                                    std::optional<json::Value> params, bool wantReply) {
  GuardLockHeld();
  return calls_.New(session, method, std::move(params), wantReply);
}

Guard::OwnCall Guard::Call(const std::string& session, std::string_view method, std::optional<json::Value> params) {
  GuardLock lock(mu_);
  return calls_.New(session, method, std::move(params), true);
}

void Guard::Cancel(const std::shared_ptr<RelayCall>& call) {
  GuardLock lock(mu_);
  calls_.Cancel(call, std::chrono::steady_clock::now());
}

void Guard::SetRelaySession(std::string session) {
  GuardLock lock(mu_);
  core_.SetRelaySession(std::move(session));
}

// --- Targets -----------------------------------------------------------------

std::shared_ptr<Target> Guard::TargetLocked(const std::string& id) const {
  auto it = targets_.targets.find(id);
  return it == targets_.targets.end() ? nullptr : it->second;
}

const Session* Guard::SessionLocked(const std::string& id) const {
  auto it = sessions_.sessions.find(id);
  return it == sessions_.sessions.end() ? nullptr : &it->second;
}

std::shared_ptr<Target> Guard::RecordLocked(const TargetInfo& info) {
  std::shared_ptr<Target>& slot = targets_.targets[info.targetId];
  if (!slot) {
    slot = std::make_shared<Target>();
    slot->id = info.targetId;
  }
  Target& t = *slot;
  if (auto nav = targets_.navTargets.find(t.id); nav != targets_.navTargets.end()) {
    if (info.url != t.url || info.type != t.typ) ++nav->second->revision;
  }
  if (info.url != t.url) {
    targets_.frameProbeAttempts.erase(t.id);
    targets_.frameProbed.erase(t.id);
    targets_.frames.erase(t.id);
    t.frameOwner.reset();
  }
  if (info.type == "iframe" && (info.parentFrameId != t.parentFrame || info.url != t.url)) {
    for (auto& [id, other] : targets_.targets) {
      if (other->typ == "page" && other->ctx == info.browserContextId) {
        targets_.frameProbeAttempts.erase(id);
        targets_.frameProbed.erase(id);
      }
    }
  }
  if (info.parentFrameId != t.parentFrame || info.browserContextId != t.ctx) {
    t.framePage.reset();
    t.frameDocument.clear();
  }
  t.typ = info.type;
  t.url = info.url;
  t.opener = info.openerId;
  t.parentFrame = info.parentFrameId;
  t.openerFrame = info.openerFrameId;
  t.ctx = info.browserContextId;
  // An iframe belongs to the document its page shows when it appears.
  BindIframeDocumentLocked(t);
  return slot;
}

bool Guard::DecideLocked(const Target& t, bool previous) const {
  if (t.typ == "browser") return false;
  int opener = protect::kNoOpener;
  std::shared_ptr<Target> openerFrame = t.openerFrame.empty() ? nullptr : TargetLocked(t.openerFrame);
  if (openerFrame && openerFrame->isProtected) {
    opener = protect::kOpenerProtected;
  } else if (!t.opener.empty()) {
    std::shared_ptr<Target> o = TargetLocked(t.opener);
    opener = !o ? protect::kOpenerUnseen : o->isProtected ? protect::kOpenerProtected : protect::kOpenerUnprotected;
  }
  std::string documentURL, errorURL;
  bool loading = false;
  if (auto nav = targets_.navTargets.find(t.id); nav != targets_.navTargets.end()) {
    const NavGuard& g = *nav->second;
    if (g.done && !g.failed && !g.errorURL.empty()) {
      documentURL = g.documentURL;
      errorURL = g.errorURL;
      loading = g.unsure || g.loading;
    }
  }
  return core_.o().TargetWith(t.url, t.typ, previous, opener, documentURL, errorURL, loading);
}

std::vector<std::string> Guard::ObserveLocked(const TargetInfo& info) {
  if (info.targetId.empty()) return {};
  std::shared_ptr<Target> t = RecordLocked(info);
  t->gone = false;
  bool previous = t->isProtected;
  auto nav = targets_.navTargets.find(t->id);
  if (!previous && PageTargetType(t->typ) && nav != targets_.navTargets.end() && !nav->second->failed &&
      core_.o().Loaded(t->url) && !protect::Unparseable(t->url)) {
    // The navigation guard confirms the document before the verdict
    // changes; until then its history may hold the protected page.
    std::shared_ptr<NavGuard> g = nav->second;
    g->historyLocked = true;
    BeginConfirmLocked(*g);
    return ConfirmTargetLocked(g);
  }
  t->isProtected = DecideLocked(*t, previous);
  if (!previous && t->isProtected) return ProtectLocked(*t);
  return {};
}

void Guard::ObserveAll(const std::vector<TargetInfo>& infos) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::shared_ptr<Target>> fresh;
  for (const TargetInfo& info : infos) {
    if (info.targetId.empty()) continue;
    bool known = targets_.targets.count(info.targetId) != 0;
    std::shared_ptr<Target> t = RecordLocked(info);
    if (!known) fresh[info.targetId] = t;
  }
  std::set<std::string> visited;
  // Iterative depth-first walk over opener links, so a long opener chain
  // cannot exhaust the stack.
  for (auto& [id, start] : fresh) {
    std::vector<std::shared_ptr<Target>> chain;
    std::shared_ptr<Target> t = start;
    while (t && visited.insert(t->id).second) {
      chain.push_back(t);
      auto next = fresh.find(t->opener);
      t = next == fresh.end() ? nullptr : next->second;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      (*it)->isProtected = DecideLocked(**it, (*it)->isProtected);
    }
  }
}

std::vector<std::string> Guard::ProtectLocked(Target& t) {
  Logf(fmt::format("cdp: a target moved onto a protected origin; detaching its sessions target={}", t.id));
  std::vector<std::string> out;
  for (auto& [id, s] : sessions_.sessions) {
    if (s.target != t.id || s.refused) continue;
    s.refused = true;
    sessions_.refused.Add(id);
    Logf(fmt::format("cdp: detaching a session on a protected origin target={} session={} parent={} waiting={}",
                     t.id, id, s.parent, s.waiting));
    if (s.waiting) {
      OwnCall resume = NewCallLocked(id, "Runtime.runIfWaitingForDebugger", std::nullopt, false);
      std::string target = t.id;
      std::string session = id;
      LogFunc logf = core_.logf();
      resume.call->fn = [logf, target, session](const Message& answer) {
        logf(answer.error.empty()
                 ? fmt::format("cdp: resumed an auto-attached session target={} session={}", target, session)
                 : fmt::format("cdp: could not resume an auto-attached session target={} session={}", target, session));
        return std::vector<std::string>{};
      };
      out.push_back(std::move(resume.bytes));
    }
    out.push_back(NewCallLocked(s.parent, "Target.detachFromTarget", SessionParam(id), false).bytes);
  }
  return out;
}

void Guard::DestroyedLocked(const std::string& id) {
  ClearBlockedChildrenLocked(id);
  targets_.frameProbeAttempts.erase(id);
  targets_.frameProbed.erase(id);
  targets_.frames.erase(id);
  // Settles the target's guard failed, so nothing waits on it forever.
  NavForgetLocked(id);
  held_.Drop(id);
  gate_.ForgetTarget(id);
  worlds_.ForgetTarget(id);
  std::shared_ptr<Target> t = TargetLocked(id);
  if (t && !t->gone) {
    t->gone = true;
    // A target destroyed, reported again and destroyed again keeps one
    // place, the newest, so its record lives as long as any other's.
    std::erase(targets_.tombstones, id);
    targets_.tombstones.push_back(id);
    while (targets_.tombstones.size() > kMaxTombstones) {
      std::string oldest = targets_.tombstones.front();
      targets_.tombstones.erase(targets_.tombstones.begin());
      if (std::shared_ptr<Target> o = TargetLocked(oldest); o && o->gone) targets_.targets.erase(oldest);
    }
  }
}

void Guard::ForgetSessionLocked(const std::string& id) {
  if (!id.empty()) sessions_.gone.Add(id);
  sessions_.sessions.erase(id);
  sessions_.browserSessions.erase(id);
  net_.ForgetMarks(id);
  taint_.ForgetSession(id);
  extras_.ForgetSession(id);
  net_.ForgetHanded(id);
  calls_.ForgetContinues(id);
  bodies_.ForgetSession(id);
  clients_.ForgetSession(id);
  worlds_.ForgetSession(id);
  calls_.ForgetSession(id);
}

std::string Guard::WorldTargetLocked(const std::string& session) const {
  std::shared_ptr<Target> t = SessionTargetLocked(session);
  return t ? t->id : std::string();
}

std::string Guard::SessionTypeLocked(const std::string& session) const {
  std::shared_ptr<Target> t = SessionTargetLocked(session);
  const Session* s = SessionLocked(session);
  return t ? t->typ : (s != nullptr ? s->typ : std::string());
}

void Guard::SetRelay(ReserveFn reserveBytes, std::function<void(const std::shared_ptr<NavGuard>&)> scheduleInitial) {
  std::lock_guard lock(mu_);
  core_.SetReserve(std::move(reserveBytes));
  history_.SetRetry(std::move(scheduleInitial));
}

Expiry Guard::ExpireExtras(const std::string& session, const std::string& request) {
  GuardLock lock(mu_);
  Expiry e;
  e.page = extras_.Release(session, request, true);
  e.releases = core_.TakeReleases();
  return e;
}

Expiry Guard::ExpireAnswer(const std::string& session, std::int64_t id) {
  GuardLock lock(mu_);
  return bodies_.Expire(CallKey{session, id});
}

Expiry Guard::ExpirePause(const std::string& target, const std::string& request) {
  GuardLock lock(mu_);
  if (gate_.Holds(RequestKey{target, request})) {
    core_.Log("cdp: handed out a paused request the navigation guard never reported");
  }
  BrowserVerdict v = gate_.Release(target, request);
  Expiry out;
  out.send = std::move(v.send);
  out.page = std::move(v.page);
  out.releases = std::move(v.releases);
  for (Reservation& r : core_.TakeReleases()) out.releases.push_back(std::move(r));
  return out;
}

std::optional<std::string> Guard::RetryInitial(const std::shared_ptr<NavGuard>& nt) {
  GuardLock lock(mu_);
  return history_.Retry(nt);
}

bool Guard::DebuggerPlacementPending(const std::shared_ptr<DebuggerPause>& pause, const Message& m) {
  GuardLock lock(mu_);
  return debugger_.PlacementPending(pause, m);
}

BrowserVerdict Guard::PublishDebugger(const std::shared_ptr<DebuggerPause>& pause, const Message& m) {
  GuardLock lock(mu_);
  return debugger_.Publish(pause, m);
}

std::optional<std::string> Guard::CancelDebuggerPublication(const std::shared_ptr<DebuggerPause>& pause) {
  GuardLock lock(mu_);
  return debugger_.End(pause);
}

std::optional<std::string> Guard::ExpireDebugger(const std::shared_ptr<DebuggerPause>& pause) {
  GuardLock lock(mu_);
  return debugger_.End(pause);
}

void Guard::ReleaseAllocations() {
  std::lock_guard lock(mu_);
  debugger_.DropAll();
  std::vector<Reservation> releases = core_.TakeReleases();
  ReleaseReservations(releases);
  extras_.DropAll();
  bodies_.DropAll();
  gate_.DropAll();
}

}  // namespace zelk::caps::cdp
