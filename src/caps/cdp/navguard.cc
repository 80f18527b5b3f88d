// The navigation guard: a private DevTools session per page-like or worker
// target through which the guard sees, and fails, every document load into
// a protected origin before the page's own sessions do.
#include <fmt/format.h>

#include <array>

#include "caps/cdp/navguard.h"

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_tables.h"
#include "json/parse.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

constexpr std::chrono::seconds kSlow{2};

constexpr std::array<std::string_view, 26> kNavigationEvents = {"Runtime.executionContextCreated",
                                                                "Runtime.executionContextDestroyed",
                                                                "Runtime.executionContextsCleared",
                                                                "Page.frameNavigated",
                                                                "Page.frameStartedNavigating",
                                                                "Page.frameRequestedNavigation",
                                                                "Page.frameScheduledNavigation",
                                                                "Page.frameClearedScheduledNavigation",
                                                                "Page.navigatedWithinDocument",
                                                                "Page.frameStartedLoading",
                                                                "Page.frameStoppedLoading",
                                                                "Page.frameAttached",
                                                                "Page.frameDetached",
                                                                "Page.frameSubtreeWillBeDetached",
                                                                "Page.frameResized",
                                                                "Page.lifecycleEvent",
                                                                "Page.loadEventFired",
                                                                "Page.domContentEventFired",
                                                                "Page.documentOpened",
                                                                "Page.backForwardCacheNotUsed",
                                                                "Page.windowOpen",
                                                                "Page.downloadWillBegin",
                                                                "Page.downloadProgress",
                                                                "Page.interstitialShown",
                                                                "Page.interstitialHidden",
                                                                "Page.screencastVisibilityChanged"};

// A Go-style duration text rounded to milliseconds ("250ms", "2.5s", "1m3s").
std::string Took(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out;
  if (ms >= 60000) {
    out = fmt::format("{}m", ms / 60000);
    ms %= 60000;
  }
  std::string secs = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (secs.back() == '0') secs.pop_back();
  if (secs.back() == '.') secs.pop_back();
  return out + secs + "s";
}

std::optional<json::Value> Decode(const std::string& raw) {
  if (raw.empty()) return std::nullopt;
  base::Result<json::Value> v = json::ParseValue(raw);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

// A member's text; nullopt when present with another type.
std::optional<std::string> Text(const json::Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->IsObject()) return std::string();
  const json::Value* v = obj->Find(key);
  if (v == nullptr || v->IsNull()) return std::string();
  if (!v->IsString()) return std::nullopt;
  return v->GetString();
}

json::Value ZeroBuffers() {
  json::Value p = json::Value::Object();
  p.Set("maxTotalBufferSize", json::Value::Int(0));
  p.Set("maxResourceBufferSize", json::Value::Int(0));
  p.Set("maxPostDataSize", json::Value::Int(0));
  return p;
}

}  // namespace

NavGuards::NavGuards(Rooms& r, const protect::Origins& o) : r_(r) {
  for (const std::string& p : o.DocumentPatterns()) {
    json::Value pattern = json::Value::Object();
    pattern.Set("requestStage", json::Value::String("Request"));
    pattern.Set("urlPattern", json::Value::String(p));
    rec_.patterns.push_back(cdp::Encode(pattern));
  }
}

std::shared_ptr<NavGuard> NavGuards::OfTarget(const std::string& target) const {
  auto it = rec_.navTargets.find(target);
  return it == rec_.navTargets.end() ? nullptr : it->second;
}

std::shared_ptr<NavGuard> NavGuards::OfSession(const std::string& session) const {
  if (session.empty()) return nullptr;
  auto it = rec_.navSessions.find(session);
  return it == rec_.navSessions.end() ? nullptr : it->second;
}

std::shared_ptr<NavGuard> NavGuards::OfPageSession(const std::string& session) const {
  const Session* s = r_.sessions.Find(session);
  return s == nullptr ? nullptr : OfTarget(s->target);
}

bool NavGuards::Current(const std::shared_ptr<NavGuard>& nt) const { return nt && OfTarget(nt->target) == nt; }

void NavGuards::ResolveUnknown() {
  for (auto it = rec_.unknown.begin(); it != rec_.unknown.end();) {
    if (r_.sessions.Known(it->first)) {
      it->second->Settle(false);
      it = rec_.unknown.erase(it);
    } else {
      ++it;
    }
  }
}

std::string NavGuards::UnknownReason(const std::string& session) const {
  auto it = rec_.unknown.find(session);
  return it == rec_.unknown.end() ? std::string() : it->second->reason;
}

void Confirmation::Settle(bool f) {
  if (done) return;
  done = true;
  failed = f;
  if (ready) ready->Close();
}

void NavGuard::Settle(bool f) {
  if (f && confirmation) {
    if (!confirmation->done && confirmation->reason.empty()) confirmation->reason = reason;
    confirmation->Settle(true);
  }
  if (done) return;
  done = true;
  failed = f;
  if (ready) ready->Close();
}

bool ErrorPageEvent(std::string_view method) {
  std::string_view domain = method.substr(0, method.find('.'));
  if (domain == "Fetch" || domain == "Target" || domain == "Network" || domain == "Inspector") return true;
  for (std::string_view e : kNavigationEvents) {
    if (e == method) return true;
  }
  return false;
}

std::string Guard::CallbackLocked(const std::string& session, std::string_view method,
                                  std::optional<json::Value> params, AnswerFn fn) {
  OwnCall call = NewCallLocked(session, method, std::move(params), false);
  call.call->fn = std::move(fn);
  return std::move(call.bytes);
}

std::vector<std::string> Guard::TouchLocked(const std::string& id, const std::string& type) {
  if (id.empty() || !(PageTargetType(type) || WorkerTargetType(type)) || core_.RelaySession().empty() ||
      navs_.OfTarget(id) != nullptr) {
    return {};
  }
  auto nt = std::make_shared<NavGuard>();
  nt->target = id;
  nt->ready = std::make_shared<base::Signal>();
  nt->start = nt->progress = std::chrono::steady_clock::now();
  nt->worker = WorkerTargetType(type);
  nt->shared = type == "shared_worker";
  nt->iframe = type == "iframe";
  if (std::shared_ptr<Target> t = TargetLocked(id); t && PageTargetType(type) && t->url.starts_with("chrome-error:")) {
    BeginConfirmLocked(*nt);
  }
  nt->awayAt = AwayLocked();
  navs_.State().navTargets[id] = nt;
  json::Value p = json::Value::Object();
  p.Set("targetId", json::Value::String(id));
  p.Set("flatten", json::Value::Bool(true));
  auto sent = std::chrono::steady_clock::now();
  return {CallbackLocked(core_.RelaySession(), "Target.attachToTarget", std::move(p),
                         [this, nt, sent](const Message& answer) {
                           GuardLockHeld();
                           auto took = std::chrono::steady_clock::now() - sent;
                           if (took > kSlow) Logf("cdp: attaching a target's navigation guard took " + Took(took));
                           return NavAttachedLocked(nt, answer);
                         })};
}

std::vector<std::string> Guard::NavAttachedLocked(const std::shared_ptr<NavGuard>& nt, const Message& answer) {
  std::optional<json::Value> result = answer.error.empty() ? Decode(answer.result) : std::nullopt;
  std::optional<std::string> session = result ? Text(&*result, "sessionId") : std::nullopt;
  if (!session || session->empty()) {
    Logf("cdp: couldn't guard a target's navigations: " + (answer.error.empty() ? answer.result : answer.error));
    nt->Settle(true);
    return {};
  }
  if (!navs_.Current(nt)) {
    // The target went while the attach was under way: nothing is left to
    // guard, and the session must not stay attached unseen.
    json::Value p = json::Value::Object();
    p.Set("sessionId", json::Value::String(*session));
    return {NewCallLocked(core_.RelaySession(), "Target.detachFromTarget", std::move(p), false).bytes};
  }
  nt->session = *session;
  nt->progress = std::chrono::steady_clock::now();
  nt->awayAt = AwayLocked();
  navs_.State().navSessions[nt->session] = nt;
  std::vector<std::pair<std::string_view, std::optional<json::Value>>> steps;
  if (nt->worker) {
    steps.emplace_back("Network.enable", ZeroBuffers());
  } else {
    json::Value patterns = json::Value::Array();
    for (const std::string& raw : navs_.Patterns()) {
      if (std::optional<json::Value> p = Decode(raw)) patterns.Push(std::move(*p));
    }
    json::Value fetch = json::Value::Object();
    fetch.Set("patterns", std::move(patterns));
    json::Value bypass = json::Value::Object();
    bypass.Set("bypass", json::Value::Bool(true));
    steps.emplace_back("Fetch.enable", std::move(fetch));
    steps.emplace_back("Network.enable", ZeroBuffers());
    steps.emplace_back("Network.setBypassServiceWorker", std::move(bypass));
    steps.emplace_back("Runtime.enable", std::nullopt);
    steps.emplace_back("Page.enable", std::nullopt);
  }
  nt->pending = static_cast<int>(steps.size());
  auto sent = std::chrono::steady_clock::now();
  std::vector<std::string> out;
  for (auto& [method, params] : steps) {
    std::string name(method);
    AnswerFn step = [this, nt, sent, name](const Message& a) {
      GuardLockHeld();
      auto took = std::chrono::steady_clock::now() - sent;
      if (took > kSlow) Logf(fmt::format("cdp: {} for a target's navigation guard took {}", name, Took(took)));
      return StepLocked(nt, a);
    };
    if (name == "Fetch.enable") step = documents_.FetchStep(nt, std::move(step));
    out.push_back(CallbackLocked(nt->session, method, std::move(params), std::move(step)));
  }
  if (nt->confirmation) {
    for (std::string& c : ConfirmTargetLocked(nt)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> Guard::StepLocked(const std::shared_ptr<NavGuard>& nt, const Message& answer) {
  if (!answer.error.empty()) {
    Logf("cdp: couldn't guard a target's navigations: " + answer.error);
    nt->Settle(true);
    return {};
  }
  if (--nt->pending > 0 || nt->done) return {};
  std::shared_ptr<Target> t = TargetLocked(nt->target);
  if (nt->worker || nt->iframe || (t && t->typ == "iframe")) {
    nt->Settle(false);
    return {};
  }
  return documents_.ReadFrames(nt, [this, nt]() -> std::vector<std::string> {
    GuardLockHeld();
    if (nt->session.empty() || nt->done) return {};
    return {CallbackLocked(nt->session, "Page.getNavigationHistory", std::nullopt, [this, nt](const Message& a) {
      GuardLockHeld();
      return history_.Initial(nt, a);
    })};
  });
}

std::vector<std::string> Guard::NavEventLocked(const std::shared_ptr<NavGuard>& nt, const Message& m) {
  if (nt->shared && m.method == "Inspector.targetCrashed") return NavReleaseLocked(nt);
  std::vector<std::string> out;
  auto append = [&out](std::vector<std::string> more) {
    GuardLockHeld();
    for (std::string& c : more) out.push_back(std::move(c));
  };
  std::uint64_t before = nt->commits;
  CommitLocked(*nt, m);
  if (m.method == "Page.frameStartedNavigating" || m.method == "Page.frameNavigated" ||
      m.method == "Page.frameStoppedLoading") {
    ++nt->revision;
  }
  if (nt->confirmation && !nt->confirmation->done) append(ConfirmTargetLocked(nt));
  bool committed = nt->commits != before;
  if (committed && (core_.o().Loaded(nt->documentURL) || core_.o().Loaded(nt->errorURL))) nt->historyLocked = true;
  if (committed && core_.o().Loaded(nt->errorURL)) nt->failCommit = nt->commits;
  if (m.method == "Page.frameNavigated" && nt->documentsOnly) {
    append(documents_.RereadFrames(nt, std::chrono::steady_clock::now()));
  }
  if (core_.o().Loaded(nt->errorURL) &&
      std::find(nt->failedURLs.begin(), nt->failedURLs.end(), nt->errorURL) == nt->failedURLs.end()) {
    nt->failedURLs.push_back(nt->errorURL);
    if (nt->failedURLs.size() > kMaxFailedURLs) nt->failedURLs.erase(nt->failedURLs.begin());
  }
  if (m.method != "Fetch.requestPaused") return out;
  std::optional<json::Value> p = Decode(m.params);
  if (!p) return out;
  const json::Value* request = p->Find("request");
  std::optional<std::string> network = Text(&*p, "networkId"), id = Text(&*p, "requestId"),
                             frame = Text(&*p, "frameId"), type = Text(&*p, "resourceType"),
                             url = request != nullptr && !request->IsObject() ? std::nullopt : Text(request, "url");
  if (!network || !id || !frame || !type || !url || id->empty()) return out;
  bool document = *type == "Document";
  bool clientIssued = clients_.Owned(nt->target, *network);
  json::Value params = json::Value::Object();
  params.Set("requestId", json::Value::String(*id));
  if (core_.o().Loaded(*url) && (document || clientIssued)) {
    if (document) {
      if (frame->empty() || *frame == nt->target || nt->documentsAsked) nt->historyLocked = true;
      append(BlockChildLocked(nt->target, *frame));
    }
    Logf(
        fmt::format("cdp: failed a protected document or client-issued request in a target this stream touched "
                    "target={} session={} frame={}",
                    nt->target, nt->session, *frame));
    params.Set("errorReason", json::Value::String("BlockedByClient"));
    out.push_back(NewCallLocked(nt->session, "Fetch.failRequest", std::move(params), false).bytes);
  } else {
    out.push_back(NewCallLocked(nt->session, "Fetch.continueRequest", std::move(params), false).bytes);
  }
  return out;
}

void Guard::CommitLocked(NavGuard& nt, const Message& m) {
  const std::string& method = m.method;
  if (method != "Page.frameNavigated" && method != "Network.loadingFailed" && method != "Page.frameStoppedLoading" &&
      method != "Page.frameStartedNavigating") {
    return;
  }
  std::optional<json::Value> p = Decode(m.params);
  if (!p) {
    nt.unsure = true;
    nt.loading = true;
    return;
  }
  if (method == "Page.frameStartedNavigating") {
    std::optional<std::string> frame = Text(&*p, "frameId"), kind = Text(&*p, "navigationType"),
                               loader = Text(&*p, "loaderId");
    if (!frame || !kind || !loader) {
      nt.unsure = true;
    } else if (*frame == nt.target && *kind != "sameDocument" && *kind != "historySameDocument") {
      if (!loader->empty() && nt.loaders.size() < kMaxLoaders) {
        nt.loaders[*loader] = ++nt.started;
      } else {
        nt.unsure = true;
      }
    }
  } else if (method == "Page.frameNavigated") {
    const json::Value* frame = p->Find("frame");
    std::optional<std::string> id = Text(frame, "id"), parent = Text(frame, "parentId"),
                               loader = Text(frame, "loaderId"), url = Text(frame, "url"),
                               unreachable = Text(frame, "unreachableUrl"), type = Text(&*p, "type");
    if (frame == nullptr || !frame->IsObject() || !id || !parent || !loader || !url || !unreachable || !type) {
      nt.unsure = true;
    } else if (*id == nt.target && (parent->empty() || nt.iframe)) {
      if (*type == "BackForwardCacheRestore") nt.loaders.clear();
      if (auto it = nt.loaders.find(*loader); it != nt.loaders.end()) {
        std::uint64_t n = it->second;
        std::erase_if(nt.loaders, [n](const auto& e) { return e.second <= n; });
      }
      nt.errorURL = *unreachable;
      nt.documentURL = *url;
      ++nt.commits;
    }
  } else if (method == "Network.loadingFailed") {
    std::optional<std::string> id = Text(&*p, "requestId");
    if (!id) {
      nt.unsure = true;
    } else {
      nt.loaders.erase(*id);
    }
  } else {
    std::optional<std::string> frame = Text(&*p, "frameId");
    if (!frame) {
      nt.unsure = true;
    } else if (*frame == nt.target) {
      nt.loaders.clear();
      nt.unsure = false;
    }
  }
  nt.loading = nt.unsure || !nt.loaders.empty();
}

void Guard::NavDetachedLocked(const std::string& session) {
  auto it = navs_.State().navSessions.find(session);
  if (it == navs_.State().navSessions.end()) return;
  std::shared_ptr<NavGuard> nt = it->second;
  navs_.State().navSessions.erase(it);
  if (!nt->done) Logf("cdp: lost the session guarding a target's navigations before it was ready");
  nt->session.clear();
  nt->Settle(true);
  nt->failed = true;
  nt->OpenFramesGate();
  if (nt->confirmation) nt->confirmation->Settle(true);
}

std::vector<std::string> Guard::NavReleaseLocked(const std::shared_ptr<NavGuard>& nt) {
  Logf("cdp: let go of the session guarding a shared worker that ended");
  std::string session = nt->session;
  NavForgetLocked(nt->target);
  json::Value p = json::Value::Object();
  p.Set("sessionId", json::Value::String(session));
  return {NewCallLocked(core_.RelaySession(), "Target.detachFromTarget", std::move(p), false).bytes};
}

void Guard::NavForgetLocked(const std::string& target) {
  clients_.ForgetTarget(target);
  taint_.ForgetTarget(target);
  auto it = navs_.State().navTargets.find(target);
  if (it == navs_.State().navTargets.end()) return;
  std::shared_ptr<NavGuard> nt = it->second;
  navs_.State().navTargets.erase(it);
  if (!nt->session.empty()) {
    if (auto s = navs_.State().navSessions.find(nt->session); s != navs_.State().navSessions.end() && s->second == nt) {
      navs_.State().navSessions.erase(s);
    }
  }
  // A forgotten guard guards nothing any more, even one that was ready.
  nt->Settle(true);
  nt->failed = true;
  nt->OpenFramesGate();
}

bool Guard::StartsUnheld(const Command& c) {
  GuardLock lock(mu_);
  const Session* s = SessionLocked(c.session);
  return s != nullptr && c.method == "Runtime.runIfWaitingForDebugger" && SharedWorkerType(s->typ);
}

bool Guard::ErrorPageSessionLocked(const std::string& session) const {
  if (SessionLocked(session) == nullptr) return false;
  std::shared_ptr<NavGuard> nt = NavOfSessionLocked(session);
  return nt && !nt->errorURL.empty() && core_.o().Loaded(nt->errorURL);
}

}  // namespace zelk::caps::cdp
