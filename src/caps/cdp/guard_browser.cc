// The browser-message guard: every message the browser sends passes here,
// through the rules of browser_table.h in their order, before anything of
// it reaches the page; the answers to commands and the event table's rows
// are judged here.
#include <fmt/format.h>

#include <charconv>

#include "caps/cdp/browser_table.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "json/parse.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::DecodeObject;
using internal::In;
using internal::Text;

// Refusal text for an answer that BrowserResponse finds outlived by a protected error page commit
// on its navigation guard.
constexpr std::string_view kErrorPageRace =
    "the target committed Chrome's error page for a protected URL while this command ran, so zelk dropped its answer";

// String members whose value EventProtected checks as a protected URL. scriptURL is checked the
// same way, and storageKey is checked as a storage key.
bool OriginKey(std::string_view k) {
  return In(k, {"url", "origin", "securityOrigin", "ownerOrigin", "issuerOrigin", "topLevelOrigin", "topLevelSite",
                "embeddedOrigin", "requestingOrigin", "scopeURL", "manifestId", "installUrlOrOrigin"});
}

// Moves each string of `more` onto the end of `to`, keeping its order.
void Append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (std::string& s : more) to.push_back(std::move(s));
}

// The target info in a value, and the value as an object.
std::pair<TargetInfo, const json::Value*> ToInfo(const json::Value* v) {
  // Missing fields read as empty text through Text. A value that is null or not an object gives an
  // empty info and a null object.
  TargetInfo t;
  if (v == nullptr || !v->IsObject()) return {t, nullptr};
  t.targetId = Text(v->Find("targetId"));
  t.type = Text(v->Find("type"));
  t.url = Text(v->Find("url"));
  t.openerId = Text(v->Find("openerId"));
  t.parentFrameId = Text(v->Find("parentFrameId"));
  t.openerFrameId = Text(v->Find("openerFrameId"));
  t.browserContextId = Text(v->Find("browserContextId"));
  return {t, v};
}

// Whether the page may see the target in a list.
bool Listed(const TargetInfo& t) { return !protect::HiddenType(t.type) && !protect::Unparseable(t.url); }

// An answer counts as an error whenever its error text is non-empty.
bool HasError(const Message& m) { return !m.error.empty(); }

// ObserveInfo records the target and redacts the info in place. The event is kept only when its
// type is not hidden and its url parses. It is marked changed when the target is known protected
// or its url is protected, which are the cases where RedactInfo rewrites.
BrowserVerdict TargetEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  return WithParams(m, raw, [&g](json::Value& params) ZELK_REQUIRES(kGuardLock) {
    ParamsVerdict f;
    json::Value* info = params.Find("targetInfo");
    auto [t, object] = ToInfo(info);
    f.send = ObserveInfo(g.rooms(), info);
    f.keep = Listed(t);
    if (object != nullptr) {
      std::shared_ptr<Target> known = g.rooms().targets.Find(t.targetId);
      f.changed = (known && known->isProtected) || g.rooms().core.o().URL(t.url);
    }
    return f;
  });
}

// The end of a target whose type is hidden is dropped, so the page never learns of it. An event
// without a usable id, or for an unknown target, is forwarded.
BrowserVerdict TargetGoneEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  std::optional<json::Value> params = DecodeObject(m.params);
  std::string id = params ? Text(params->Find("targetId")) : std::string();
  std::shared_ptr<Target> t = id.empty() ? nullptr : g.rooms().targets.Find(id);
  if (t && protect::HiddenType(t->typ)) return Drop();
  return Forward(raw);
}

// Only sessions on a shared_worker are acted on. The crash event is still forwarded, and the
// browser is asked to detach the session through its parent.
BrowserVerdict WorkerEndedEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  const Session* s = g.rooms().sessions.Find(m.sessionId);
  if (s == nullptr || s->typ != "shared_worker") return Forward(raw);
  // The fields are copied out first, so nothing below reads through the pointer after calling into
  // sessions and calls.
  Session copy = *s;
  g.rooms().core.Log(fmt::format("cdp: detached a session on a shared worker that ended target={} session={} parent={}",
                                 copy.target, copy.id, copy.parent));
  BrowserVerdict v = Forward(raw);
  // A session still waiting for the debugger is resumed before the detach command is queued.
  if (copy.waiting) v.send.push_back(g.rooms().sessions.Resume(copy.id, copy.target));
  json::Value p = json::Value::Object();
  p.Set("sessionId", json::Value::String(copy.id));
  v.send.push_back(g.rooms().calls.New(copy.parent, "Target.detachFromTarget", std::move(p), false).bytes);
  return v;
}

BrowserVerdict AttachedEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  std::optional<json::Value> params = DecodeObject(m.params);
  std::string session = params ? Text(params->Find("sessionId")) : std::string();
  // An attach without a session, or the relay's own session, is dropped.
  if (session.empty() || session == g.rooms().core.RelaySession()) return Drop();
  json::Value* infoValue = params->Find("targetInfo");
  TargetInfo t = ToInfo(infoValue).first;
  const json::Value* waitingValue = params->Find("waitingForDebugger");
  bool waiting = waitingValue != nullptr && waitingValue->GetBool();
  // The event's info may omit the url. The url already known for the target fills it in, so the
  // checks below judge the real address.
  if (std::shared_ptr<Target> known = g.rooms().targets.Find(t.targetId); known && t.url.empty()) t.url = known->url;
  std::vector<std::string> c = g.rooms().targets.Observe(t);
  std::shared_ptr<Target> target = g.rooms().targets.Find(t.targetId);
  // A protected target, or a child blocked while its url is still unknown, is hidden and detached,
  // and the event is dropped.
  if ((target && target->isProtected) || (t.url.empty() && g.rooms().targets.ChildBlocked(t.targetId))) {
    Append(c, g.rooms().sessions.HideAndDetach(session, m.sessionId, t.targetId, waiting));
    return Drop(std::move(c));
  }
  // A page or iframe with no url yet, and no attach call of its own in flight, is held until a
  // later target event gives its url (RelayEvent). The session id in `hold` lets the relay start
  // its expiry.
  if (t.url.empty() && (t.type == "page" || t.type == "iframe") && g.rooms().calls.Attaching(t.targetId) == 0) {
    Append(c, g.rooms().held.Hold(m.sessionId, *params, waiting, t));
    BrowserVerdict v = Drop(std::move(c));
    v.hold.push_back(session);
    return v;
  }
  // `target` can be null only when the browser's info had no targetId that Observe could record.
  if (!target) {
    // An attach without a target id names nothing the guard can judge.
    return Drop(std::move(c));
  }
  // The session is registered before the navigation guard is touched.
  g.rooms().sessions.Register(session, *target, m.sessionId, waiting);
  Append(c, g.rooms().navs.Touch(t.targetId, t.type));
  BrowserVerdict v;
  // The params are re-encoded only when RedactInfo rewrote the info. Otherwise the raw bytes pass
  // on unchanged.
  if (infoValue != nullptr && RedactInfo(g.rooms().core, g.rooms().targets, infoValue, t)) {
    Message out = m;
    out.params = cdp::Encode(*params);
    v.forward = EncodeMessage(out);
  } else {
    v.forward = std::string(raw);
  }
  v.send = std::move(c);
  return v;
}

// Detaching the relay's own session marks the connection lost and sends nothing to the page. Every
// other branch forgets the session before deciding whether to forward.
BrowserVerdict DetachedEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  std::optional<json::Value> params = DecodeObject(m.params);
  std::string s = params ? Text(params->Find("sessionId")) : std::string();
  if (!s.empty() && s == g.rooms().core.RelaySession()) {
    g.rooms().core.SetLost();
    BrowserVerdict v;
    v.lost = true;
    return v;
  }
  // A held session was never shown to the page, so its detach is dropped. The same holds for a
  // hidden session below.
  if (std::optional<HeldSession> d = g.rooms().held.Take(s)) {
    g.rooms().core.Log(
        fmt::format("cdp: Chrome detached a held auto-attached session target={} session={} parent={} waiting={}",
                    d->target, s, d->parent, d->waiting));
    g.rooms().sessions.Forget(s);
    return Drop();
  }
  if (g.rooms().sessions.Unhide(s)) {
    g.rooms().sessions.Forget(s);
    return Drop();
  }
  g.rooms().sessions.Forget(s);
  return Forward(raw);
}

// Messages from inside a refused session are dropped. Any other message is forwarded, even one
// without a sessionId.
BrowserVerdict InnerMessageEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  std::optional<json::Value> params = DecodeObject(m.params);
  std::string inner = params ? Text(params->Find("sessionId")) : std::string();
  if (g.rooms().sessions.Refused(inner)) return Drop();
  return Forward(raw);
}

// Only the navigation of the target's own frame is judged. A subframe navigation counts only on an
// iframe target, and the frame id must equal the target id. All others are forwarded.
BrowserVerdict FrameNavigatedEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  std::shared_ptr<Target> t = g.rooms().sessions.TargetOf(m.sessionId);
  std::optional<json::Value> params = DecodeObject(m.params);
  const json::Value* frame = params ? params->Find("frame") : nullptr;
  if (!t || frame == nullptr || !frame->IsObject()) return Forward(raw);
  // `sub` is true when the frame has a parentId that is not null.
  bool sub = frame->Find("parentId") != nullptr && !frame->Find("parentId")->IsNull();
  if ((sub && t->typ != "iframe") || Text(frame->Find("id")) != t->id) return Forward(raw);
  // A frame that loaded a protected origin marks its target and is dropped, along with whatever
  // Mark returns.
  if (g.rooms().core.o().Loaded(Text(frame->Find("securityOrigin")))) return Drop(g.rooms().targets.Mark(*t));
  BrowserVerdict v = Forward(raw);
  std::shared_ptr<NavGuard> nt = g.rooms().navTable.OfTarget(t->id);
  if (!nt) return v;
  std::string url = Text(frame->Find("url"));
  const json::Value* unreachable = frame->Find("unreachableUrl");
  // This is true when an earlier confirmation on this guard has finished and failed.
  bool confirmFailed = nt->confirmation && nt->confirmation->done && nt->confirmation->failed;
  // A fresh confirmation starts when the committed url alone cannot be judged: after a failed
  // confirmation, on a back-forward cache restore, with an unreachableUrl, on an error page, or on
  // a url that inherits its origin or does not parse.
  if (confirmFailed || Text(params->Find("type")) == "BackForwardCacheRestore" ||
      (unreachable != nullptr && !unreachable->IsNull()) || url.starts_with("chrome-error:") ||
      protect::Inheriting(url) || protect::Unparseable(url)) {
    g.rooms().navs.BeginConfirm(*nt);
  }
  // The navigation guard sees every judged commit, whether or not a confirmation started.
  v.send = g.rooms().navs.Event(nt, m);
  return v;
}

// A default context in the target's own frame on a protected origin marks the target and is
// dropped. A context that the worlds part files is dropped and its casts are cut. Anything else is
// forwarded.
BrowserVerdict ContextCreatedEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  std::shared_ptr<Target> t = g.rooms().sessions.TargetOf(m.sessionId);
  if (!t) return Forward(raw);
  std::optional<json::Value> params = DecodeObject(m.params);
  const json::Value* context = params ? params->Find("context") : nullptr;
  if (context == nullptr || !context->IsObject()) return Forward(raw);
  ContextInfo info = ReadContext(*context);
  if (info.isDefault && info.frame == t->id && g.rooms().core.o().Loaded(info.origin))
    return Drop(g.rooms().targets.Mark(*t));
  Worlds& worlds = g.rooms().worlds;
  if (worlds.File(t->id, m.sessionId, *context)) return Drop(worlds.CutCasts(t->id));
  return Forward(raw);
}

// The event is kept, while the worker filter removes protected registrations and reports whether
// it did.
BrowserVerdict RegistrationEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  return WithParams(m, raw, [&g](json::Value& params) ZELK_REQUIRES(kGuardLock) {
    return ParamsVerdict{
        true, g.rooms().targets.FilterWorkers(params, "registrations", "scopeURL", "registrationId"), {}};
  });
}

// The same worker filter as above, applied to versions by scriptURL and versionId.
BrowserVerdict VersionEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  return WithParams(m, raw, [&g](json::Value& params) ZELK_REQUIRES(kGuardLock) {
    return ParamsVerdict{true, g.rooms().targets.FilterWorkers(params, "versions", "scriptURL", "versionId"), {}};
  });
}

// An error event is dropped when its registration is protected, or when anything in errorMessage
// names a protected origin or storage key.
BrowserVerdict SwErrorEvent(Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
  return WithParams(m, raw, [&g](json::Value& params) ZELK_REQUIRES(kGuardLock) {
    const json::Value* e = params.Find("errorMessage");
    std::string reg = e != nullptr && e->IsObject() ? Text(e->Find("registrationId")) : std::string();
    bool keep =
        !g.rooms().targets.WorkerProtected(reg) && !(e != nullptr && e->IsObject() && EventProtected(g.rooms(), *e, 0));
    return ParamsVerdict{keep, false, {}};
  });
}

// One of the network guard's filters over an event's params.
EventHandler NetFilter(ParamsVerdict (Network::*filter)(const Message&, json::Value&)) {
  return [filter](Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
    return WithParams(m, raw, [&g, &m, filter](json::Value& params) ZELK_REQUIRES(kGuardLock) {
      return (g.rooms().net.*filter)(m, params);
    });
  };
}

// A row the paused-request gate judges.
EventHandler Gate(BrowserVerdict (PauseGate::*handler)(const Message&, std::string_view)) {
  return [handler](Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
    return (g.rooms().gate.*handler)(m, raw);
  };
}

// A row the execution worlds judge.
EventHandler World(BrowserVerdict (Worlds::*handler)(const Message&, std::string_view)) {
  return [handler](Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
    return (g.rooms().worlds.*handler)(m, raw);
  };
}

}  // namespace

const std::map<std::string, EventHandler, std::less<>>& EventHandlers() {
  // Built once, on first use, and never freed. A method listed in two rows keeps the handler of
  // the later row.
  static const auto* const table = [] {
    auto* t = new std::map<std::string, EventHandler, std::less<>>();
    auto row = [t](std::initializer_list<std::string_view> methods, EventHandler h) {
      for (std::string_view m : methods) (*t)[std::string(m)] = h;
    };
    row({"Target.targetCreated", "Target.targetInfoChanged"}, TargetEvent);
    row({"Target.targetDestroyed", "Target.targetCrashed"}, TargetGoneEvent);
    row({"Inspector.targetCrashed"}, WorkerEndedEvent);
    row({"Target.attachedToTarget"}, AttachedEvent);
    row({"Target.detachedFromTarget"}, DetachedEvent);
    row({"Target.receivedMessageFromTarget"}, InnerMessageEvent);
    row({"Page.frameNavigated"}, FrameNavigatedEvent);
    row({"Runtime.executionContextCreated"}, ContextCreatedEvent);
    row({"ServiceWorker.workerRegistrationUpdated"}, RegistrationEvent);
    row({"ServiceWorker.workerVersionUpdated"}, VersionEvent);
    row({"ServiceWorker.workerErrorReported"}, SwErrorEvent);
    // The network guard's rows.
    // Request seen levels: each wrapped row settles its request's level.
    row({"Network.requestWillBeSent"}, AfterRequest(NetFilter(&Network::RequestEvent), 1));
    row({"Network.responseReceived"}, AfterRequest(NetFilter(&Network::ResponseEvent), 2));
    row({"Network.webSocketCreated", "Network.webTransportCreated"},
        AfterRequest(NetFilter(&Network::SocketCreatedEvent), 2));
    row({"Network.webSocketWillSendHandshakeRequest", "Network.webSocketHandshakeResponseReceived",
         "Network.webSocketFrameError", "Network.eventSourceMessageReceived", "Network.dataReceived"},
        NetFilter(&Network::MarkedDropEvent));
    // Extra-info events go straight to the extras part, which may hold them until their request is
    // known.
    row({"Network.requestWillBeSentExtraInfo", "Network.responseReceivedExtraInfo"},
        [](Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
          return g.rooms().extras.Event(m, raw);
        });
    row({"Network.loadingFinished", "Network.loadingFailed"}, AfterRequest(ForwardEvent, 2));
    // A paused request may wait for its navigation guard's report before
    // the network guard's handler sees it.
    row({"Network.requestIntercepted", "Fetch.requestPaused", "Fetch.authRequired"}, Gate(&PauseGate::Event));
    // Rows of the evidence half.
    row({"Log.entryAdded"}, Gate(&PauseGate::LogEntryEvent));
    row({"CSS.styleSheetAdded"}, [](Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
      return g.rooms().taint.StyleSheetEvent(m, raw);
    });
    row({"Page.screencastFrame"}, World(&Worlds::ScreencastFrameEvent));
    row({"Runtime.executionContextDestroyed"}, World(&Worlds::ContextGoneEvent));
    row({"Runtime.executionContextsCleared"}, World(&Worlds::ContextsClearedEvent));
    row({"Runtime.consoleAPICalled", "Runtime.exceptionThrown", "Runtime.bindingCalled"}, World(&Worlds::ContextEvent));
    row({"Profiler.consoleProfileStarted", "Profiler.consoleProfileFinished"}, World(&Worlds::ConsoleProfileEvent));
    row({"Console.messageAdded"}, World(&Worlds::ConsoleMessageEvent));
    return t;
  }();
  return *table;
}

BrowserVerdict BrowserAnswer(Rooms& rooms, const Message& m, std::string_view raw) {
  // The rendering mark is taken before the answer is judged, so it is cleared whatever the
  // verdict.
  CallKey key{m.sessionId, *m.id};
  bool rendering = rooms.calls.TakeRendering(key);
  BrowserVerdict v = BrowserResponse(rooms, m, raw);
  // A successful rendering that would reach the page is replaced by a refusal when its session no
  // longer has a target, or when that target's frames are now protected.
  if (rendering && !v.forward.empty() && !HasError(m)) {
    std::shared_ptr<Target> t = rooms.sessions.TargetOf(m.sessionId);
    if (!t || rooms.worlds.FramesProtected(t->id)) {
      rooms.core.Log("cdp: dropped a rendering that finished after a protected frame appeared");
      v.forward = Refusal(*m.id, m.sessionId, kOnProtectedOrigin);
    }
  }
  return v;
}

BrowserVerdict BrowserResponse(Rooms& rooms, const Message& m, std::string_view rawIn) {
  CallKey key{m.sessionId, *m.id};
  // An answer to the guard's own call goes to its channel and callback. The callback's commands go
  // to the browser, and nothing goes to the page.
  if (std::shared_ptr<RelayCall> call = rooms.calls.TakeOwn(key)) {
    BrowserVerdict v;
    if (call->ch) (void)call->ch->TryPut(m);
    if (call->fn) v.send = call->fn(m);
    return v;
  }
  // A late answer to a cancelled call, or to an id the guard never saw as pending, is dropped.
  if (rooms.calls.TakeRetired(key, rooms.core.Now())) return Drop();
  std::optional<CallKind> pending = rooms.calls.TakePending(key);
  if (!pending) return Drop();
  CallKind kind = *pending;
  // Every per-call record is taken before the first early return below, so none of them outlives
  // the answer whatever verdict follows.
  rooms.clients.Answered(key, HasError(m));
  if (std::optional<std::uint64_t> pause = rooms.calls.TakeContinue(key); pause && !HasError(m))
    rooms.net.Settled(*pause);
  std::string attachTarget = rooms.calls.TakeAttach(key);
  std::optional<BodyCall> body = rooms.bodies.TakeCall(key);
  bool outlived = false;
  // `commits < failCommit` means a protected error page committed after the command was sent. A
  // history lock that arrived since, or a confirmation that is pending or failed, also counts.
  if (std::optional<CommitMark> cm = rooms.calls.TakeCommit(key)) {
    const NavGuard& g = *cm->guard;
    // Only a protected error page's commit taints the answer: an ordinary
    // navigation while a command runs is no reason to drop it.
    outlived = cm->commits < g.failCommit || (g.historyLocked && !cm->historyLocked) ||
               (g.confirmation && (!g.confirmation->done || g.confirmation->failed));
  }
  // A refusal carries nothing of the stale answer, so it completes the
  // page's call even on a session it may no longer use.
  if (!rooms.debugger.Reply(m.sessionId, *m.id, m)) return Forward(Refusal(*m.id, m.sessionId, kOnProtectedOrigin));
  // Closes a stream the page will never learn of.
  auto closeStream = [&]() ZELK_REQUIRES(kGuardLock) -> std::vector<std::string> {
    return body ? rooms.bodies.CloseStream(*body, m) : std::vector<std::string>{};
  };
  // Answers on refused sessions are dropped. A body stream they opened is closed, because the page
  // will never read it.
  if (rooms.sessions.Refused(m.sessionId)) return Drop(closeStream());
  if (outlived) {
    rooms.core.Log("cdp: dropped an answer from before a protected error page committed");
    BrowserVerdict v = Drop(closeStream());
    v.forward = Refusal(*m.id, m.sessionId, kErrorPageRace);
    return v;
  }
  // Only an error answer has anything to make plain; an answer passed on
  // unchanged is copied once, however large.
  std::string raw = HasError(m) ? rooms.documents.PlainError(m, std::string(rawIn)) : std::string(rawIn);
  if (body) return rooms.bodies.Answer(key, m, std::move(raw), *body);
  // Errors and calls of no special kind pass on as they are, after the plain-error rewrite.
  if (HasError(m) || kind == CallKind::kOther) {
    BrowserVerdict v;
    v.forward = std::move(raw);
    return v;
  }
  std::optional<json::Value> result = DecodeObject(m.result);
  // A result that is not an object is forwarded as it arrived.
  if (!result) return Forward(raw);
  BrowserVerdict v;
  switch (kind) {
    case CallKind::kGetTargets: {
      // For example, three infos of which one has a hidden type give three observations and a list
      // of two. Every kept entry is redacted in place by ObserveInfo.
      json::Value kept = json::Value::Array();
      if (const json::Value* infos = result->Find("targetInfos"); infos != nullptr && infos->IsArray()) {
        for (const json::Value& entry : infos->Items()) {
          json::Value copy = entry;
          TargetInfo t = ToInfo(&copy).first;
          Append(v.send, ObserveInfo(rooms, &copy));
          if (Listed(t)) kept.Push(std::move(copy));
        }
      }
      result->Set("targetInfos", std::move(kept));
      break;
    }
    case CallKind::kGetTargetInfo:
      v.send = ObserveInfo(rooms, result->Find("targetInfo"));
      break;
    case CallKind::kCookieRead:
      // The network guard filters the cookies; until it does, none reach
      // the page.
      rooms.cookies.FilterAnswer(*result);
      break;
    // Browser-level sessions and the page's own browser contexts are recorded only when the result
    // names them.
    case CallKind::kAttachToBrowserTarget:
      if (std::string s = Text(result->Find("sessionId")); !s.empty()) rooms.sessions.AddBrowserSession(s);
      break;
    case CallKind::kCreateBrowserContext:
      if (std::string c = Text(result->Find("browserContextId")); !c.empty()) rooms.sessions.AddOwnContext(c);
      break;
    // A created target starts with a navigation guard of type page.
    case CallKind::kCreateTarget:
      v.send = rooms.navs.Touch(Text(result->Find("targetId")), "page");
      break;
    case CallKind::kAttachToTarget: {
      std::shared_ptr<Target> t = attachTarget.empty() ? nullptr : rooms.targets.Find(attachTarget);
      if (!t) break;
      std::string s = Text(result->Find("sessionId"));
      // The session is registered only when it is not the relay's, and not already known, held or
      // hidden. An attached event that arrived first keeps its own registration.
      if (!s.empty() && s != rooms.core.RelaySession() && rooms.sessions.Find(s) == nullptr && !rooms.held.Holds(s) &&
          !rooms.sessions.Hidden(s)) {
        rooms.sessions.Register(s, *t, m.sessionId, false);
      }
      v.send = rooms.navs.Touch(t->id, t->typ);
      break;
    }
    case CallKind::kStreamProducer:
      rooms.bodies.RecordStreams(*result);
      break;
    // An entry whose url or typed url is protected has its title replaced by the redacted url, or
    // by the typed url when the url itself is not protected.
    case CallKind::kHistory:
      // The scrubber hides a protected entry's address but not the title its
      // document gave itself, which is the document's own text.
      if (json::Value* entries = result->Find("entries"); entries != nullptr && entries->IsArray()) {
        for (json::Value& e : entries->MutableItems()) {
          if (!e.IsObject()) continue;
          std::string url = Text(e.Find("url")), typed = Text(e.Find("userTypedURL"));
          if (rooms.core.o().Loaded(url) || rooms.core.o().Loaded(typed)) {
            e.Set("title", json::Value::String(protect::Redact(rooms.core.o().Loaded(url) ? url : typed)));
          }
        }
      }
      break;
    default:
      break;
  }
  // A decoded result is always re-encoded, even when no case changed it.
  Message out = m;
  out.result = cdp::Encode(*result);
  v.forward = EncodeMessage(out);
  return v;
}

BrowserVerdict RelayEvent(Rooms& rooms, const Message& m) {
  // The relay's own record of target events. It returns only commands for the browser and, when
  // the held sessions released by a target's url give any, bytes for the page.
  std::optional<json::Value> params = DecodeObject(m.params);
  BrowserVerdict v;
  if (!params) return v;
  if (m.method == "Target.targetCreated" || m.method == "Target.targetInfoChanged") {
    const json::Value* infoValue = params->Find("targetInfo");
    TargetInfo info = ToInfo(infoValue).first;
    std::vector<std::string> c = rooms.targets.Observe(info);
    // Held sessions wait for a url, so an info without one leaves them held.
    if (!info.url.empty() && !rooms.held.Empty()) {
      BrowserVerdict released = rooms.held.Release(info, infoValue);
      Append(c, std::move(released.send));
      v.page = std::move(released.page);
    }
    v.send = std::move(c);
  } else if (m.method == "Target.targetDestroyed") {
    rooms.targets.Destroyed(Text(params->Find("targetId")));
  } else if (m.method == "Target.detachedFromTarget") {
    rooms.navs.Detached(Text(params->Find("sessionId")));
  }
  return v;
}

std::vector<std::string> ObserveInfo(Rooms& rooms, const json::Value* value) {
  auto [t, object] = ToInfo(value);
  // Returns no commands, and changes nothing, when the value is not an object or has no targetId.
  // Otherwise the target is observed before the info is redacted in place.
  if (object == nullptr || t.targetId.empty()) return {};
  std::vector<std::string> c = rooms.targets.Observe(t);
  RedactInfo(rooms.core, rooms.targets, const_cast<json::Value*>(object), t);
  return c;
}

bool RedactInfo(const GuardCore& core, const Targets& targets, json::Value* object, const TargetInfo& t) {
  if (object == nullptr || !object->IsObject()) return false;
  std::shared_ptr<Target> known = targets.Find(t.targetId);
  // Only a target that is known protected, or whose url is protected, is redacted. Its url and
  // title are then both set to the redacted url.
  if (!(known && known->isProtected) && !core.o().URL(t.url)) return false;
  std::string r = protect::Redact(t.url);
  object->Set("url", json::Value::String(r));
  object->Set("title", json::Value::String(r));
  return true;
}

bool EventProtected(Rooms& rooms, const json::Value& v, int depth) {
  // Past kEventDepthLimit the search stops. A non-empty object or array counts as protected, while
  // an empty one or a plain value does not.
  if (depth > kEventDepthLimit) {
    // Too deep to inspect: anything nested there cannot be shown harmless.
    return !v.Members().empty() || !v.Items().empty();
  }
  if (v.IsObject()) {
    for (const json::Member& member : v.Members()) {
      if (member.value.IsString()) {
        const std::string& text = member.value.GetString();
        // A string is checked only under these keys. The same url under any other key is not
        // treated as protected.
        if ((OriginKey(member.key) || member.key == "scriptURL") && rooms.core.o().URL(text)) return true;
        if (member.key == "storageKey" && rooms.core.o().StorageKey(text)) return true;
      } else if (EventProtected(rooms, member.value, depth + 1)) {
        return true;
      }
    }
    return false;
  }
  // For an array, each item is searched one level deeper. A plain value reaches this point with no
  // items, so it returns false.
  for (const json::Value& item : v.Items()) {
    if (EventProtected(rooms, item, depth + 1)) return true;
  }
  return false;
}

}  // namespace zelk::caps::cdp
