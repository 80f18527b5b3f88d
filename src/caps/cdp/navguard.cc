// The navigation guard: a private DevTools session per page-like or worker
// target through which the guard sees, and fails, every document load into
// a protected origin before the page's own sessions do.
#include <fmt/format.h>

#include <array>

#include "caps/cdp/navguard.h"

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_tables.h"
#include "caps/cdp/json_util.h"
#include "caps/cdp/limits.h"
#include "json/parse.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::In;

// ErrorPageEvent matches these exact method names, on top of whole domains it accepts by prefix.
// The array's declared size must grow with the list, or the build fails.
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

// ErrorPageRule returns this text for any command it does not let through on a session whose
// target's errorURL the core reports as loaded.
constexpr std::string_view kErrorPage =
    "the target shows Chrome's error page for a protected URL, which names it; zelk only lets a page navigate, "
    "reload or close it";

// ErrorPageRule lets only "enable" and "disable" through for these domains. For example,
// "Network.enable" passes this check, but "Network.getCookies" does not.
bool EnableDomain(std::string_view d) {
  return In(d, {"Page", "Runtime", "Target", "Inspector", "Network", "Log", "Fetch"});
}

// A Go-style duration text rounded to milliseconds ("250ms", "2.5s", "1m3s").
std::string Took(std::chrono::steady_clock::duration d) {
  // Rounding comes before the branch, so 999.6ms becomes 1000 and prints "1s", not "1000ms".
  auto ms = std::chrono::round<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out;
  // Minutes are split off first. For 63250ms, out is "1m" and 3250ms remains.
  if (ms >= 60000) {
    out = fmt::format("{}m", ms / 60000);
    ms %= 60000;
  }
  // 3250 gives "3.250", and trimming turns it into "3.25", so the result is "1m3.25s". The dot
  // always stops the zero trimming, so 60000ms yields "0." then "0", giving "1m0s".
  std::string secs = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (secs.back() == '0') secs.pop_back();
  if (secs.back() == '.') secs.pop_back();
  return out + secs + "s";
}

// Returns nullopt for an empty, unparsable or non-object text. Callers such as Commit read nullopt
// as an unreadable message and mark the guard unsure.
std::optional<json::Value> Decode(const std::string& raw) {
  if (raw.empty()) return std::nullopt;
  base::Result<json::Value> v = json::ParseValue(raw);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

// A member's text: "" when it is absent or null, or `obj` is no object;
// nullopt when it is present with another type.
std::optional<std::string> Text(const json::Value* obj, std::string_view key) {
  // The three outcomes keep a legitimately empty member apart from a malformed one. An absent
  // parentId reads as "" (a top frame), while a number in its place is nullopt and makes callers
  // give up or become unsure.
  if (obj == nullptr || !obj->IsObject()) return std::string();
  const json::Value* v = obj->Find(key);
  if (v == nullptr || v->IsNull()) return std::string();
  if (!v->IsString()) return std::nullopt;
  return v->GetString();
}

// Network.enable parameters asking the browser to buffer no bodies or post data for the guard's
// own session.
json::Value ZeroBuffers() {
  json::Value p = json::Value::Object();
  p.Set("maxTotalBufferSize", json::Value::Int(0));
  p.Set("maxResourceBufferSize", json::Value::Int(0));
  p.Set("maxPostDataSize", json::Value::Int(0));
  return p;
}

}  // namespace

NavRecord& NavGuards::State() { return r_.navTable.State(); }

// Goes from a page's session to its target, then to that target's guard. Gives nullptr when the
// session is unknown or the target has no guard.
std::shared_ptr<NavGuard> NavGuards::OfPageSession(const std::string& session) const {
  const Session* s = r_.sessions.Find(session);
  return s == nullptr ? nullptr : r_.navTable.OfTarget(s->target);
}

// The domain is the text before the first dot, or the whole method if it has none.
// "Fetch.requestPaused" is accepted by domain, "Page.frameNavigated" by the list, and
// "Runtime.consoleAPICalled" is rejected.
bool ErrorPageEvent(std::string_view method) {
  std::string_view domain = method.substr(0, method.find('.'));
  if (domain == "Fetch" || domain == "Target" || domain == "Network" || domain == "Inspector") return true;
  for (std::string_view e : kNavigationEvents) {
    if (e == method) return true;
  }
  return false;
}

// One guard per target at most. No guard is made without the relay's own session, because the
// attach is sent on it.
std::vector<std::string> NavGuards::Touch(const std::string& id, const std::string& type) {
  if (id.empty() || !(PageTargetType(type) || WorkerTargetType(type)) || r_.core.RelaySession().empty() ||
      r_.navTable.OfTarget(id) != nullptr) {
    return {};
  }
  auto nt = std::make_shared<NavGuard>();
  nt->target = id;
  nt->ready = std::make_shared<base::Signal>();
  nt->start = nt->progress = r_.core.Now();
  nt->worker = WorkerTargetType(type);
  nt->shared = type == "shared_worker";
  nt->iframe = type == "iframe";
  // A page already showing a chrome-error URL starts a confirmation now. Attached sends its
  // frame-tree read once the guard's session exists.
  if (std::shared_ptr<Target> t = r_.targets.Find(id);
      t && PageTargetType(type) && t->url.starts_with("chrome-error:")) {
    BeginConfirm(*nt);
  }
  nt->awayAt = r_.core.Away();
  // The guard is registered by target before the attach is answered, so commands on the target can
  // already wait on nt->ready. It is registered by session only in Attached.
  r_.navTable.State().navTargets[id] = nt;
  json::Value p = json::Value::Object();
  p.Set("targetId", json::Value::String(id));
  p.Set("flatten", json::Value::Bool(true));
  auto sent = r_.core.Now();
  return {r_.calls.Callback(r_.core.RelaySession(), "Target.attachToTarget", std::move(p),
                            [this, nt, sent](const Message& answer) ZELK_REQUIRES(kGuardLock) {
                              auto took = r_.core.Now() - sent;
                              if (took > kSlowGuardStep)
                                r_.core.Log("cdp: attaching a target's navigation guard took " + Took(took));
                              return Attached(nt, answer);
                            })};
}

std::vector<std::string> NavGuards::Attached(const std::shared_ptr<NavGuard>& nt, const Message& answer) {
  // An error answer, an unreadable result or a missing sessionId all settle the guard as failed.
  std::optional<json::Value> result = answer.error.empty() ? Decode(answer.result) : std::nullopt;
  std::optional<std::string> session = result ? Text(&*result, "sessionId") : std::nullopt;
  if (!session || session->empty()) {
    r_.core.Log("cdp: couldn't guard a target's navigations: " + (answer.error.empty() ? answer.result : answer.error));
    nt->Settle(true);
    return {};
  }
  // Current is false when the guard was forgotten or replaced while the attach was pending.
  if (!r_.navTable.Current(nt)) {
    // The target went while the attach was under way: nothing is left to
    // guard, and the session must not stay attached unseen.
    json::Value p = json::Value::Object();
    p.Set("sessionId", json::Value::String(*session));
    return {r_.calls.New(r_.core.RelaySession(), "Target.detachFromTarget", std::move(p), false).bytes};
  }
  // Progress and awayAt are reset so the watchdog's idle bound counts from the attach answer, not
  // from Touch.
  nt->session = *session;
  nt->progress = r_.core.Now();
  nt->awayAt = r_.core.Away();
  r_.navTable.State().navSessions[nt->session] = nt;
  std::vector<std::pair<std::string_view, std::optional<json::Value>>> steps;
  // Workers only get Network.enable. Pages also get Fetch interception with the table's patterns,
  // service-worker bypass, and Runtime and Page events, all sent in this order.
  if (nt->worker) {
    steps.emplace_back("Network.enable", ZeroBuffers());
  } else {
    json::Value patterns = json::Value::Array();
    for (const std::string& raw : r_.navTable.Patterns()) {
      // A stored pattern that does not decode to an object is left out of the list.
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
  // pending counts outstanding step answers. For a page it starts at 5, and Step continues only
  // when the fifth successful answer brings it to 0.
  nt->pending = static_cast<int>(steps.size());
  auto sent = r_.core.Now();
  std::vector<std::string> out;
  for (auto& [method, params] : steps) {
    std::string name(method);
    AnswerFn step = [this, nt, sent, name](const Message& a) ZELK_REQUIRES(kGuardLock) {
      auto took = r_.core.Now() - sent;
      if (took > kSlowGuardStep)
        r_.core.Log(fmt::format("cdp: {} for a target's navigation guard took {}", name, Took(took)));
      return Step(nt, a);
    };
    // The Fetch.enable answer passes through the documents side's wrapper before reaching Step.
    if (name == "Fetch.enable") step = r_.documents.FetchStep(nt, std::move(step));
    out.push_back(r_.calls.Callback(nt->session, method, std::move(params), std::move(step)));
  }
  // ConfirmTarget does nothing while the session is empty, so a confirmation begun in Touch is
  // sent only here.
  if (nt->confirmation) {
    for (std::string& c : ConfirmTarget(nt)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> NavGuards::Step(const std::shared_ptr<NavGuard>& nt, const Message& answer) {
  // A single failed step fails the whole guard. Later answers then stop at the done check below.
  if (!answer.error.empty()) {
    r_.core.Log("cdp: couldn't guard a target's navigations: " + answer.error);
    nt->Settle(true);
    return {};
  }
  // Also stops once the guard was settled elsewhere, for example by the watchdog or by Detached.
  if (--nt->pending > 0 || nt->done) return {};
  std::shared_ptr<Target> t = r_.targets.Find(nt->target);
  // Workers and iframe targets are ready as soon as their steps succeed. Only pages go on to read
  // frames and navigation history.
  if (nt->worker || nt->iframe || (t && t->typ == "iframe")) {
    nt->Settle(false);
    return {};
  }
  return r_.documents.ReadFrames(nt, [this, nt]() ZELK_REQUIRES(kGuardLock) -> std::vector<std::string> {
    // Rechecked because the guard may have lost its session or been settled while the frames were
    // read.
    if (nt->session.empty() || nt->done) return {};
    return {r_.calls.Callback(nt->session, "Page.getNavigationHistory", std::nullopt,
                              [this, nt](const Message& a)
                                  ZELK_REQUIRES(kGuardLock) { return r_.history.Initial(nt, a); })};
  });
}

std::vector<std::string> NavGuards::Event(const std::shared_ptr<NavGuard>& nt, const Message& m) {
  // A crashed shared worker's guard is let go instead of being judged.
  if (nt->shared && m.method == "Inspector.targetCrashed") return Release(nt);
  std::vector<std::string> out;
  auto append = [&out](std::vector<std::string> more) ZELK_REQUIRES(kGuardLock) {
    for (std::string& c : more) out.push_back(std::move(c));
  };
  // Comparing commits before and after Commit tells whether this event committed the main frame.
  std::uint64_t before = nt->commits;
  Commit(*nt, m);
  // revision lets ConfirmedTarget discard a frame tree read that raced one of these events.
  if (m.method == "Page.frameStartedNavigating" || m.method == "Page.frameNavigated" ||
      m.method == "Page.frameStoppedLoading") {
    ++nt->revision;
  }
  // Resends a pending confirmation. ConfirmTarget ignores this while a read is in flight.
  if (nt->confirmation && !nt->confirmation->done) append(ConfirmTarget(nt));
  bool committed = nt->commits != before;
  if (committed && (r_.core.o().Loaded(nt->documentURL) || r_.core.o().Loaded(nt->errorURL))) nt->historyLocked = true;
  // failCommit remembers which commit number put the error page up.
  if (committed && r_.core.o().Loaded(nt->errorURL)) nt->failCommit = nt->commits;
  if (m.method == "Page.frameNavigated" && nt->documentsOnly) {
    append(r_.documents.RereadFrames(nt, r_.core.Now()));
  }
  // This runs on every event, not only commits. Each distinct loaded errorURL is kept once, and
  // past kMaxFailedURLs (16) the oldest is dropped.
  if (r_.core.o().Loaded(nt->errorURL) &&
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
  // Any field of the wrong type, or an empty requestId, ends handling here.
  if (!network || !id || !frame || !type || !url || id->empty()) return out;
  bool document = *type == "Document";
  bool clientIssued = r_.clients.Owned(nt->target, *network);
  json::Value params = json::Value::Object();
  params.Set("requestId", json::Value::String(*id));
  // Fails a request only when its URL is loaded and it is either a document or a request the
  // target's client issued. Every other paused request is continued.
  if (r_.core.o().Loaded(*url) && (document || clientIssued)) {
    if (document) {
      // History is locked for a main-frame document (an empty frame id or the target's own id), or
      // for any document once documentsAsked is set.
      if (frame->empty() || *frame == nt->target || nt->documentsAsked) nt->historyLocked = true;
      append(r_.targets.BlockChild(nt->target, *frame));
    }
    r_.core.Log(
        fmt::format("cdp: failed a protected document or client-issued request in a target this stream touched "
                    "target={} session={} frame={}",
                    nt->target, nt->session, *frame));
    params.Set("errorReason", json::Value::String("BlockedByClient"));
    out.push_back(r_.calls.New(nt->session, "Fetch.failRequest", std::move(params), false).bytes);
  } else {
    out.push_back(r_.calls.New(nt->session, "Fetch.continueRequest", std::move(params), false).bytes);
  }
  return out;
}

// Tracks the main frame's pending cross-document loads by loaderId, numbered in start order. The
// guard is loading while it is unsure or any loader remains.
void NavGuards::Commit(NavGuard& nt, const Message& m) {
  const std::string& method = m.method;
  if (method != "Page.frameNavigated" && method != "Network.loadingFailed" && method != "Page.frameStoppedLoading" &&
      method != "Page.frameStartedNavigating") {
    return;
  }
  std::optional<json::Value> p = Decode(m.params);
  // An unreadable event among these four leaves the guard unsure and loading until the main frame
  // stops loading.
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
      // An empty loaderId, or a table already holding kMaxLoaders (64) entries, makes the guard
      // unsure instead.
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
      // Committing loader L erases it and every loader started before it. For {L1:1, L2:2}, a
      // commit of L2 empties the table, while a commit of L1 leaves L2 pending.
      if (auto it = nt.loaders.find(*loader); it != nt.loaders.end()) {
        std::uint64_t n = it->second;
        std::erase_if(nt.loaders, [n](const auto& e) { return e.second <= n; });
      }
      // unreachableUrl is the error URL, and an empty one clears errorURL on a normal commit.
      nt.errorURL = *unreachable;
      nt.documentURL = *url;
      ++nt.commits;
    }
  } else if (method == "Network.loadingFailed") {
    std::optional<std::string> id = Text(&*p, "requestId");
    if (!id) {
      nt.unsure = true;
    } else {
      // Removes the loader whose key equals the failed requestId. Unknown ids change nothing.
      nt.loaders.erase(*id);
    }
  } else {
    std::optional<std::string> frame = Text(&*p, "frameId");
    if (!frame) {
      nt.unsure = true;
    } else if (*frame == nt.target) {
      // This is the only place unsure goes back to false: the main frame stopped loading, so
      // nothing is pending.
      nt.loaders.clear();
      nt.unsure = false;
    }
  }
  nt.loading = nt.unsure || !nt.loaders.empty();
}

void NavGuards::Detached(const std::string& session) {
  auto it = r_.navTable.State().navSessions.find(session);
  if (it == r_.navTable.State().navSessions.end()) return;
  std::shared_ptr<NavGuard> nt = it->second;
  r_.navTable.State().navSessions.erase(it);
  // Losing the session fails the guard, opens its frames gate and settles any confirmation as
  // failed. Nothing then waits on this guard.
  if (!nt->done) r_.core.Log("cdp: lost the session guarding a target's navigations before it was ready");
  nt->session.clear();
  nt->Settle(true);
  nt->failed = true;
  nt->OpenFramesGate();
  if (nt->confirmation) nt->confirmation->Settle(true);
}

std::vector<std::string> NavGuards::Release(const std::shared_ptr<NavGuard>& nt) {
  r_.core.Log("cdp: let go of the session guarding a shared worker that ended");
  // The session is copied before Forget removes the guard from the tables. The detach goes out on
  // the relay's session.
  std::string session = nt->session;
  Forget(nt->target);
  json::Value p = json::Value::Object();
  p.Set("sessionId", json::Value::String(session));
  return {r_.calls.New(r_.core.RelaySession(), "Target.detachFromTarget", std::move(p), false).bytes};
}

void NavGuards::Forget(const std::string& target) {
  // Announced even when no guard exists for the target.
  gone_.AnnounceGuard(target);
  auto it = r_.navTable.State().navTargets.find(target);
  if (it == r_.navTable.State().navTargets.end()) return;
  std::shared_ptr<NavGuard> nt = it->second;
  r_.navTable.State().navTargets.erase(it);
  if (!nt->session.empty()) {
    // The session entry is erased only if it still points at this guard, so a newer guard on the
    // same session id stays.
    if (auto s = r_.navTable.State().navSessions.find(nt->session);
        s != r_.navTable.State().navSessions.end() && s->second == nt) {
      r_.navTable.State().navSessions.erase(s);
    }
  }
  // A forgotten guard guards nothing any more, even one that was ready.
  nt->Settle(true);
  nt->failed = true;
  nt->OpenFramesGate();
}

bool NavGuards::ErrorPageSession(const std::string& session) const {
  if (r_.sessions.Find(session) == nullptr) return false;
  std::shared_ptr<NavGuard> nt = OfPageSession(session);
  return nt && !nt->errorURL.empty() && r_.core.o().Loaded(nt->errorURL);
}

// --- The watchdog ------------------------------------------------------------------

void NavGuards::Watch(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds away) {
  // Applies the core's wait bounds to each guard and to its confirmation, under the same failure
  // text.
  for (const auto& [id, nt] : r_.navTable.All()) {
    std::string_view failed = nt->worker ? "cdp: a worker's guard failed" : "cdp: a target's navigation guard failed";
    r_.core.ExpireWait(*nt, failed, now, away);
    if (nt->confirmation) r_.core.ExpireWait(*nt->confirmation, failed, now, away);
  }
}

// --- Command rules ---------------------------------------------------------------

std::string NavGuards::Rule(const Command& c) const {
  const Session* s = r_.sessions.Find(c.session);
  // Only page and worker sessions are judged here; other sessions get no refusal from this rule.
  if (s == nullptr || !(PageTargetType(s->typ) || WorkerTargetType(s->typ))) return {};
  std::shared_ptr<NavGuard> nav = r_.navTable.OfTarget(s->target);
  if (!nav) {
    r_.core.Log("cdp: refused a command on a target whose navigations aren't guarded");
    return std::string(kNotGuarded);
  }
  bool waiting = false;
  // An empty refusal lets the command through. waiting reports that it was refused because the
  // guard is not ready yet.
  std::string refusal = nav->Refusal(&waiting);
  if (waiting) r_.core.Log("cdp: refused a command on a target whose navigation guard isn't ready");
  return refusal;
}

std::string NavGuards::ErrorPageRule(const Command& c) const {
  if (r_.sessions.Find(c.session) == nullptr) return {};
  std::shared_ptr<NavGuard> nav = OfPageSession(c.session);
  if (!nav || nav->errorURL.empty() || !r_.core.o().Loaded(nav->errorURL)) return {};
  // A reload carrying a script is refused before the navigation-command allowance is checked.
  if (c.method == "Page.reload" && c.Param("scriptToEvaluateOnLoad") != nullptr) return std::string(kErrorPage);
  if (InTable(kNavigationCommands, c.method) || FetchContinuation(c.method)) return {};
  std::size_t dot = c.method.find('.');
  if (dot != std::string::npos && EnableDomain(std::string_view(c.method).substr(0, dot))) {
    std::string_view rest = std::string_view(c.method).substr(dot + 1);
    if (rest == "enable" || rest == "disable") return {};
  }
  return std::string(kErrorPage);
}

std::vector<FailedForm> NavGuards::FailedForms(const std::string& session) const {
  std::shared_ptr<NavGuard> nav = OfPageSession(session);
  return nav ? cdp::FailedForms(nav->failedURLs) : std::vector<FailedForm>{};
}

// --- Target confirmation ---------------------------------------------------------

void NavGuards::BeginConfirm(NavGuard& nt) {
  // An unfinished confirmation is reused. A new one gets a fresh serial, so answers to an older
  // read can be told apart.
  if (!nt.confirmation || nt.confirmation->done) {
    nt.confirming = false;
    auto now = r_.core.Now();
    nt.confirmation = Confirmation{.ready = std::make_shared<base::Signal>(),
                                   .serial = r_.navTable.NextConfirmSerial(),
                                   .start = now,
                                   .progress = now,
                                   .awayAt = r_.core.Away()};
  }
  // A guard that has already failed cannot confirm anything, so the confirmation fails at once.
  if (nt.failed) nt.confirmation->Settle(true);
}

std::vector<std::string> NavGuards::ConfirmTarget(const std::shared_ptr<NavGuard>& nt) {
  // At most one frame-tree read is in flight, and none without a session or on a failed guard.
  if (!nt->confirmation || nt->confirmation->done || nt->confirming || nt->session.empty() || nt->failed) return {};
  nt->confirming = true;
  std::uint64_t serial = nt->confirmation->serial;
  std::uint64_t revision = nt->revision;
  return {r_.calls.Callback(nt->session, "Page.getFrameTree", std::nullopt,
                            [this, nt, serial, revision](const Message& answer)
                                ZELK_REQUIRES(kGuardLock) { return ConfirmedTarget(nt, serial, revision, answer); })};
}

std::vector<std::string> NavGuards::ConfirmedTarget(const std::shared_ptr<NavGuard>& nt, std::uint64_t serial,
                                                    std::uint64_t revision, const Message& answer) {
  if (!r_.navTable.Current(nt)) return {};
  // This answer is not used for a confirmation begun after the read was sent.
  if (!nt->confirmation || nt->confirmation->serial != serial) return ConfirmTarget(nt);
  nt->confirming = false;
  Confirmation& conf = *nt->confirmation;
  if (conf.done) return {};
  // confirming was cleared above, so this resend goes out: the frame tree may predate a
  // navigation.
  if (revision != nt->revision) return ConfirmTarget(nt);

  std::optional<json::Value> result;
  if (answer.error.empty() && !answer.result.empty()) {
    if (base::Result<json::Value> v = json::ParseValue(answer.result); v.ok() && v->IsObject()) result = std::move(*v);
  }
  const json::Value* tree = result ? result->Find("frameTree") : nullptr;
  const json::Value* frame = tree != nullptr && tree->IsObject() ? tree->Find("frame") : nullptr;
  std::optional<std::string> id = Text(frame, "id"), parent = Text(frame, "parentId"), url = Text(frame, "url"),
                             origin = Text(frame, "securityOrigin"), unreachable = Text(frame, "unreachableUrl");
  std::shared_ptr<Target> t = r_.targets.Find(nt->target);
  bool iframe = nt->iframe || (t && t->typ == "iframe");
  // A malformed tree, a root frame that is not the target's, a parent on a non-iframe target, or a
  // missing or gone target fails the confirmation.
  if (frame == nullptr || !frame->IsObject() || !id || !parent || !url || !origin || !unreachable ||
      *id != nt->target || (!parent->empty() && !iframe) || !t || t->gone) {
    conf.Settle(true);
    return {};
  }
  // A loaded URL or origin confirms the target, and marks it protected once; Protect's commands
  // are returned only on that first marking.
  if (r_.core.o().Loaded(*url) || r_.core.o().Loaded(*origin)) {
    conf.Settle(false);
    if (!t->isProtected) {
      t->isProtected = true;
      return r_.targets.Protect(*t);
    }
    return {};
  }
  if (!url->empty() && unreachable->empty() && protect::Inheriting(*url)) {
    // The opener state is taken from the opener frame if it is protected, otherwise from the
    // opener target: unseen, protected or unprotected. With neither, it is kNoOpener.
    int opener = protect::kNoOpener;
    std::shared_ptr<Target> openerFrame = t->openerFrame.empty() ? nullptr : r_.targets.Find(t->openerFrame);
    if (openerFrame && openerFrame->isProtected) {
      opener = protect::kOpenerProtected;
    } else if (!t->opener.empty()) {
      std::shared_ptr<Target> o = r_.targets.Find(t->opener);
      opener = !o ? protect::kOpenerUnseen : o->isProtected ? protect::kOpenerProtected : protect::kOpenerUnprotected;
    }
    // Confirmed only when the core's check does not mark it and the parent is ordinary. Otherwise
    // it fails with the frames' reason.
    if (!r_.core.o().Target(*url, t->isProtected, opener) && r_.frames.OrdinaryParent(*t, *parent)) {
      conf.Settle(false);
    } else {
      conf.reason = r_.frames.ParentReason(*t, *parent);
      conf.Settle(true);
    }
    return {};
  }
  if (origin->empty()) {
    conf.Settle(true);
    return {};
  }
  // For an error page of a readable, non-inheriting URL, the frame is replayed as frameNavigated
  // through Event. Commit then records errorURL and documentURL as a real commit would.
  if (!unreachable->empty() && protect::ErrorPage(*unreachable, *url, *unreachable, false) &&
      !protect::Unparseable(*unreachable) && !protect::Inheriting(*unreachable)) {
    conf.Settle(false);
    json::Value params = json::Value::Object();
    params.Set("frame", *frame);
    Message replay;
    replay.method = "Page.frameNavigated";
    replay.sessionId = nt->session;
    replay.params = Encode(params);
    return Event(nt, replay);
  }
  // An ordinary, readable URL with no error confirms the target; every case left over fails below.
  if (!url->empty() && !protect::Inheriting(*url) && !protect::Unparseable(*url) && unreachable->empty()) {
    conf.Settle(false);
    return {};
  }
  conf.Settle(true);
  return {};
}

}  // namespace zelk::caps::cdp
