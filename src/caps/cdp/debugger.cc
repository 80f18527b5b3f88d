// The debugger gate: which debugger commands the page may send, what their
// answers change, and the script-parsed, paused and resumed events, which
// never reach the page unchecked.
#include "caps/cdp/debugger.h"

#include <algorithm>

#include "caps/cdp/json_util.h"
#include "json/number.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
namespace {

using internal::Text;
using internal::DecodeObject;

constexpr std::string_view kNotGuarded = "zelk can't keep wendle's origin out of this target";

// Gives a reservation back once; later calls do nothing.
void GiveBack(Reservation& r) {
  if (!r.release) return;
  std::function<void()> release = std::move(r.release);
  r.release = nullptr;
  release();
}

}  // namespace

bool DebuggerDomain(std::string_view m) {
  return m.starts_with("Debugger.") || m.starts_with("DOMDebugger.") || m.starts_with("EventBreakpoints.");
}

DebuggerLifetime DebuggerLifetimeOf(std::string_view m) {
  if (m == "Debugger.enable" || m == "Debugger.setInstrumentationBreakpoint") return DebuggerLifetime::kSession;
  if (m == "Debugger.getScriptSource" || m == "Debugger.evaluateOnCallFrame") return DebuggerLifetime::kRefused;
  if (m == "Debugger.disable" || m == "Debugger.removeBreakpoint") return DebuggerLifetime::kDocument;
  if (m == "Debugger.resume") return DebuggerLifetime::kPause;
  return DebuggerLifetime::kNone;
}

std::optional<std::int64_t> DebuggerRemoteContext(std::string_view id) {
  if (id.starts_with("{")) {
    std::optional<json::Value> v = DecodeObject(id);
    const json::Value* n = v ? v->Find("injectedScriptId") : nullptr;
    return n != nullptr ? internal::PlainInteger(*n) : std::nullopt;
  }
  if (!DebuggerRemoteIdForm(id)) return std::nullopt;
  std::size_t first = id.find('.');
  std::size_t second = id.find('.', first + 1);
  return internal::PlainInteger(id.substr(first + 1, second - first - 1));
}

bool DebuggerRemoteIdForm(std::string_view id) {
  return id.starts_with("{") || std::count(id.begin(), id.end(), '.') == 2;
}

Message FailedDebuggerRead() {
  Message m;
  m.error = R"({"code":-32000})";
  return m;
}

// --- Helpers -----------------------------------------------------------------

std::chrono::steady_clock::time_point Guard::DebuggerNowLocked() const {
  return ev_.debuggerNow ? ev_.debuggerNow() : std::chrono::steady_clock::now();
}

std::optional<Reservation> Guard::HoldDebuggerBytesLocked(std::size_t n) {
  GuardLockHeld();
  auto [r, ok] = core_.Hold(n);
  if (!ok) return std::nullopt;
  return r ? std::move(*r) : Reservation{};
}

std::shared_ptr<DebuggerState> Guard::CurrentPauseStateLocked(const DebuggerPause& pause) const {
  std::shared_ptr<DebuggerState> st = pause.state.lock();
  if (!st) return nullptr;
  auto it = ev_.debuggers.find(st->owner);
  if (it == ev_.debuggers.end() || it->second != st || st->pause.get() != &pause) return nullptr;
  return st;
}

// --- Admission and the command gate ------------------------------------------

std::string Guard::DebuggerAdmissionLocked(const std::string& session) const {
  const Session* s = SessionLocked(session);
  std::shared_ptr<Target> t = s != nullptr && !SessionRefusedLocked(session) ? TargetLocked(s->target) : nullptr;
  if (!t || t->gone || !PageTargetType(t->typ) || core_.o().Loaded(t->url)) return std::string(kOnProtectedOrigin);
  if (worlds_.FramesProtected(t->id)) return std::string(kOnProtectedOrigin);
  if (worlds_.AllHidden(t->id) || worlds_.AnyHidden(t->id)) return std::string(kExtensionContext);
  // The navigation guard's readiness, read without the command guard's log
  // lines: this runs after every browser message, and the command path has
  // already run (and logged) the navigation check itself.
  auto with = [](std::string_view reason) {
    return reason.empty() ? std::string(kNotGuarded) : std::string(kNotGuarded) + ": " + std::string(reason);
  };
  auto nav = targets_.navTargets.find(t->id);
  if (nav == targets_.navTargets.end()) return std::string(kNotGuarded);
  const NavGuard& g = *nav->second;
  if (g.confirmation && (!g.confirmation->done || g.confirmation->failed)) return with(g.confirmation->reason);
  if (g.done && !g.failed) return {};
  if (g.failed) return with(g.reason);
  return std::string(kNotGuarded);
}

std::string Guard::DebuggerCheckLocked(const Command& c) const {
  if (!DebuggerDomain(c.method)) return {};
  DebuggerLifetime life = DebuggerLifetimeOf(c.method);
  if (life == DebuggerLifetime::kNone || life == DebuggerLifetime::kRefused) return std::string(kDebuggerMethods);
  if (std::string r = DebuggerAdmissionLocked(c.session); !r.empty()) return r;
  auto it = ev_.debuggers.find(c.session);
  const DebuggerState* st = it == ev_.debuggers.end() ? nullptr : it->second.get();
  if (st != nullptr && st->full) return std::string(kOnProtectedOrigin);
  std::shared_ptr<Target> t = SessionTargetLocked(c.session);
  if (c.method == "Debugger.enable") {
    // One debugging session per target: a second one would see the pauses
    // of the first without the first's checks.
    for (const auto& [owner, other] : ev_.debuggers) {
      if (owner != c.session && other->target == t->id) return std::string(kOnProtectedOrigin);
    }
    return {};
  }
  if (st == nullptr || !st->enabled || st->generation != t->documentRevision) return std::string(kOnProtectedOrigin);
  if (life == DebuggerLifetime::kPause) {
    const DebuggerPause* p = st->pause.get();
    if (p == nullptr || !p->published || !DebuggerContextsLocked(*st, *p) || p->generation != st->generation ||
        DebuggerNowLocked() >= p->deadline) {
      return std::string(kOnProtectedOrigin);
    }
  }
  if (c.method == "Debugger.removeBreakpoint" && st->breakpoints.count(c.Str("breakpointId")) == 0) {
    return std::string(kOnProtectedOrigin);
  }
  return {};
}

void Guard::NoteDebuggerLocked(const std::string& session, std::int64_t id, const Command& c) {
  if (!DebuggerDomain(c.method)) return;
  std::shared_ptr<DebuggerState>& slot = ev_.debuggers[session];
  if (!slot) {
    slot = std::make_shared<DebuggerState>();
    slot->owner = session;
    if (std::shared_ptr<Target> t = SessionTargetLocked(session)) {
      slot->target = t->id;
      slot->generation = t->documentRevision;
    }
  }
  std::shared_ptr<DebuggerState> st = slot;
  auto& replies = ev_.debuggerReplies;
  if (replies.size() >= kMaxDebuggerScripts) {
    // Answers that will never come (their session was forgotten) leave
    // records behind; those whose command is no longer pending go.
    for (auto it = replies.begin(); it != replies.end();) {
      it = calls_.Pending(it->first) ? std::next(it) : replies.erase(it);
    }
  }
  replies[CallKey{session, id}] =
      std::make_shared<DebuggerReply>(DebuggerReply{st, c.method, st->generation, st->revocation});
  if (c.method == "Debugger.resume") {
    ReleaseDebuggerPauseLocked(st->resuming);
    ReleaseDebuggerPauseLocked(st->pause);
    st->resuming = std::move(st->pause);
    st->pause = nullptr;
  } else if (c.method == "Debugger.removeBreakpoint") {
    st->breakpoints.erase(c.Str("breakpointId"));
  }
}

bool Guard::DebuggerReplyLocked(const std::string& session, std::int64_t id, const Message& m) {
  auto it = ev_.debuggerReplies.find(CallKey{session, id});
  if (it == ev_.debuggerReplies.end()) return true;
  std::shared_ptr<DebuggerReply> reply = std::move(it->second);
  ev_.debuggerReplies.erase(it);
  const std::shared_ptr<DebuggerState>& st = reply->state;
  auto current = ev_.debuggers.find(st->owner);
  if (current == ev_.debuggers.end() || current->second != st || st->revocation != reply->revocation) return false;
  if (st->generation != reply->generation && DebuggerLifetimeOf(reply->method) != DebuggerLifetime::kSession) {
    return false;
  }
  bool ok = m.error.empty();
  if (reply->method == "Debugger.disable") {
    DropDebuggerLocked(st);
  } else if (reply->method == "Debugger.setInstrumentationBreakpoint") {
    std::optional<json::Value> result = ok ? DecodeObject(m.result) : std::nullopt;
    std::string breakpoint = result ? Text(result->Find("breakpointId")) : std::string();
    if (!breakpoint.empty() && st->breakpoints.size() < kMaxDebuggerBreakpoints) st->breakpoints.insert(breakpoint);
  } else if (reply->method == "Debugger.enable") {
    if (ok) {
      st->enabled = true;
    } else {
      DropDebuggerLocked(st);
    }
  }
  return true;
}

// --- Events ------------------------------------------------------------------

BrowserVerdict Guard::DebuggerEventLocked(const Message& m, std::string_view raw) {
  if (m.method == "Debugger.paused") return HoldDebuggerLocked(m, raw);
  if (m.method == "Debugger.resumed") return DebuggerResumedLocked(m, raw);
  BrowserVerdict v;
  if (m.method == "Debugger.scriptParsed" || m.method == "Debugger.scriptFailedToParse") {
    v.send = DebuggerScriptLocked(m, raw);
  }
  return v;
}

std::vector<std::string> Guard::DebuggerScriptLocked(const Message& m, std::string_view raw) {
  // The asset-taint record of scripts (the scripts the page may not read)
  // sees every one, held here or not. Nothing of a script's source reaches
  // the page through the debugger, whose source-reading methods are all
  // refused.
  taint_.NoteScript(m);
  auto found = ev_.debuggers.find(m.sessionId);
  if (found == ev_.debuggers.end() || found->second->full) return {};
  std::shared_ptr<DebuggerState> st = found->second;
  std::optional<json::Value> params = DecodeObject(m.params);
  std::string script = params ? Text(params->Find("scriptId")) : std::string();
  const json::Value* ctxValue = params ? params->Find("executionContextId") : nullptr;
  std::int64_t context = ctxValue != nullptr && ctxValue->IsNumber() ? ctxValue->Int64().value_or(0) : 0;
  const json::Value* url = params ? params->Find("url") : nullptr;
  const json::Value* embedder = params ? params->Find("embedderName") : nullptr;
  if (script.empty() || context == 0 || (url != nullptr && !Text(url).empty() && core_.o().Loaded(Text(url)))) {
    return FullDebuggerLocked(*st);
  }
  if (st->scriptInfo.size() >= kMaxDebuggerScripts || raw.size() > kMaxDebuggerEvent) return FullDebuggerLocked(*st);
  bool evaluate = url != nullptr && url->IsString() && url->GetString().empty() && embedder != nullptr &&
                  embedder->IsString() && embedder->GetString().empty();
  bool admitted = DebuggerAdmissionLocked(m.sessionId).empty();
  bool isNew = st->scriptInfo.count(script) == 0;
  auto held = st->scripts.find(script);
  std::int64_t need = isNew ? static_cast<std::int64_t>(script.size()) : 0;
  if (admitted) {
    need += static_cast<std::int64_t>(raw.size());
    if (held != st->scripts.end()) need -= static_cast<std::int64_t>(held->second.data.size());
  }
  if (need > misc_.debuggerLimit - ev_.debuggerBytes) return FullDebuggerLocked(*st);
  std::optional<Reservation> idReservation;
  if (isNew) {
    idReservation = HoldDebuggerBytesLocked(script.size());
    if (!idReservation) return {};  // the relay is being killed
  }
  std::optional<Reservation> eventReservation;
  if (admitted) {
    eventReservation = HoldDebuggerBytesLocked(raw.size());
    if (!eventReservation) {
      if (idReservation) GiveBack(*idReservation);
      return {};
    }
  }
  ev_.debuggerBytes += need;
  DebuggerScriptInfo& info = st->scriptInfo[script];
  info.context = context;
  info.evaluate = evaluate;
  if (idReservation) info.reservation = std::move(*idReservation);
  if (admitted) {
    std::string unique;
    for (const ShownContext& c : worlds_.ShownOf(st->target)) {
      if (c.id == context) unique = c.unique;
    }
    if (held != st->scripts.end()) GiveBack(held->second.reservation);
    st->scripts[script] = DebuggerScript{std::move(*eventReservation), context, std::move(unique), std::string(raw)};
  }
  return {};
}

BrowserVerdict Guard::HoldDebuggerLocked(const Message& m, std::string_view raw) {
  BrowserVerdict v;
  auto found = ev_.debuggers.find(m.sessionId);
  if (found == ev_.debuggers.end()) {
    v.send.push_back(NewCallLocked(m.sessionId, "Debugger.resume", std::nullopt, false).bytes);
    return v;
  }
  std::shared_ptr<DebuggerState> st = found->second;
  auto resume = [&]() {
    v.send.push_back(ResumeDebuggerLocked(*st));
    return v;
  };
  if (!st->enabled || st->full || raw.size() > kMaxDebuggerEvent || SessionRefusedLocked(m.sessionId) ||
      !DebuggerAdmissionLocked(m.sessionId).empty()) {
    return resume();
  }
  std::optional<json::Value> params = DecodeObject(m.params);
  if (!params) return resume();
  std::string reason = Text(params->Find("reason"));
  if (reason == "instrumentation") {
    const json::Value* data = params->Find("data");
    std::string script = data != nullptr ? Text(data->Find("scriptId")) : std::string();
    if (script.empty()) {
      const json::Value* frames = params->Find("callFrames");
      if (frames != nullptr && frames->IsArray() && !frames->Items().empty()) {
        const json::Value* location = frames->Items().front().Find("location");
        script = location != nullptr ? Text(location->Find("scriptId")) : std::string();
      }
    }
    if (PrivateDebuggerInstrumentationLocked(*st, script)) {
      v.send.push_back(ResumeDebuggerLocked(*st));
      ReleaseDebuggerPauseLocked(st->resuming);
      st->resuming = nullptr;
      return v;
    }
  }
  auto now = DebuggerNowLocked();
  if (!st->pause) {
    st->pause = std::make_shared<DebuggerPause>();
    st->pause->state = st;
    st->pause->generation = st->generation;
    st->pause->deadline = now + kDebuggerPauseLife;
  }
  std::shared_ptr<DebuggerPause> pause = st->pause;
  if (pause->published || pause->verifying || pause->generation != st->generation || now >= pause->deadline) {
    return resume();
  }
  if (reason != "instrumentation") return HoldDebuggerDataLocked(pause, raw);
  if (pause->instrumentation || st->breakpoints.empty()) return resume();
  // The browser pauses for an instrumentation breakpoint before it has
  // reported everything the page would need to check; asking it to pause at
  // the next statement and going on gives an ordinary pause that can be
  // verified like any other, under the same deadline.
  pause->instrumentation = true;
  OwnCall ask = NewCallLocked(st->owner, "Debugger.pause", std::nullopt, false);
  std::weak_ptr<DebuggerPause> weak = pause;
  ask.call->fn = [this, weak](const Message& answer) -> std::vector<std::string> {
    std::shared_ptr<DebuggerPause> p = weak.lock();
    std::shared_ptr<DebuggerState> s = p ? CurrentPauseStateLocked(*p) : nullptr;
    if (!s || p->generation != s->generation) return {};
    if (answer.error.empty() && DebuggerNowLocked() < p->deadline && DebuggerAdmissionLocked(s->owner).empty()) {
      return {NewCallLocked(s->owner, "Debugger.resume", std::nullopt, false).bytes};
    }
    return {ResumeDebuggerLocked(*s)};
  };
  v.send.push_back(std::move(ask.bytes));
  v.debuggerDeadlines.push_back(pause);
  return v;
}

BrowserVerdict Guard::HoldDebuggerDataLocked(const std::shared_ptr<DebuggerPause>& pause, std::string_view raw) {
  BrowserVerdict v;
  std::shared_ptr<DebuggerState> st = pause->state.lock();
  if (!st) return v;
  if (static_cast<std::int64_t>(raw.size()) > misc_.debuggerLimit - ev_.debuggerBytes) {
    v.send = FullDebuggerLocked(*st);
    return v;
  }
  std::optional<Reservation> r = HoldDebuggerBytesLocked(raw.size());
  if (!r) return v;
  pause->verifying = true;
  ev_.debuggerBytes += static_cast<std::int64_t>(raw.size());
  pause->reservation = std::move(*r);
  pause->data = std::string(raw);
  v.debuggerReads.push_back(pause);
  v.debuggerDeadlines.push_back(pause);
  return v;
}

BrowserVerdict Guard::DebuggerResumedLocked(const Message& m, std::string_view raw) {
  BrowserVerdict v;
  auto found = ev_.debuggers.find(m.sessionId);
  if (found == ev_.debuggers.end()) return v;
  DebuggerState& st = *found->second;
  std::shared_ptr<DebuggerPause> p = std::move(st.resuming);
  st.resuming = nullptr;
  if (!p) return v;
  ReleaseDebuggerPauseLocked(p);
  if (p->published && p->generation == st.generation && DebuggerContextsLocked(st, *p) &&
      DebuggerAdmissionLocked(st.owner).empty()) {
    v.forward = std::string(raw);
  }
  return v;
}

// --- Bookkeeping -------------------------------------------------------------

std::string Guard::ResumeDebuggerLocked(DebuggerState& st) {
  ReleaseDebuggerPauseLocked(st.resuming);
  st.resuming = nullptr;
  std::shared_ptr<DebuggerPause> p = std::move(st.pause);
  st.pause = nullptr;
  ReleaseDebuggerPauseLocked(p);
  if (p && p->published) {
    std::shared_ptr<Target> t = TargetLocked(st.target);
    if (t && t->documentRevision == st.generation && DebuggerContextsLocked(st, *p) &&
        DebuggerAdmissionLocked(st.owner).empty()) {
      // The page saw the pause, so it may see it end.
      st.resuming = std::move(p);
    }
  }
  return NewCallLocked(st.owner, "Debugger.resume", std::nullopt, false).bytes;
}

std::vector<std::string> Guard::FullDebuggerLocked(DebuggerState& st) {
  st.full = true;
  ClearDebuggerScriptsLocked(st);
  std::vector<std::string> out;
  if (st.pause) {
    out.push_back(ResumeDebuggerLocked(st));
    ReleaseDebuggerPauseLocked(st.resuming);
    st.resuming = nullptr;
  }
  return out;
}

void Guard::ClearDebuggerScriptsLocked(DebuggerState& st) {
  for (auto& [id, info] : st.scriptInfo) {
    GiveBack(info.reservation);
    ev_.debuggerBytes -= static_cast<std::int64_t>(id.size());
  }
  for (auto& [id, script] : st.scripts) {
    GiveBack(script.reservation);
    ev_.debuggerBytes -= static_cast<std::int64_t>(script.data.size());
  }
  st.scriptInfo.clear();
  st.scripts.clear();
}

void Guard::ReleaseDebuggerPauseLocked(const std::shared_ptr<DebuggerPause>& pause) {
  if (!pause) return;
  if (pause->cancel) {
    std::function<void()> cancel = std::move(pause->cancel);
    pause->cancel = nullptr;
    cancel();
  }
  ev_.debuggerBytes -= static_cast<std::int64_t>(pause->data.size());
  std::string().swap(pause->data);
  if (pause->reservation) GiveBack(*pause->reservation);
  pause->reservation.reset();
}

void Guard::DropDebuggerLocked(const std::shared_ptr<DebuggerState>& st) {
  if (!st) return;
  ClearDebuggerScriptsLocked(*st);
  ReleaseDebuggerPauseLocked(st->pause);
  ReleaseDebuggerPauseLocked(st->resuming);
  st->pause = nullptr;
  st->resuming = nullptr;
  if (auto it = ev_.debuggers.find(st->owner); it != ev_.debuggers.end() && it->second == st) {
    ev_.debuggers.erase(it);
  }
}

void Guard::DropAllDebuggersLocked() {
  while (!ev_.debuggers.empty()) {
    std::shared_ptr<DebuggerState> st = ev_.debuggers.begin()->second;
    DropDebuggerLocked(st);
  }
  ev_.debuggerReplies.clear();
}

// --- Context tests -----------------------------------------------------------

bool Guard::DebuggerContextsLocked(const DebuggerState& st, const DebuggerPause& pause) const {
  if (!worlds_.ShownSetUsable(st.target) || pause.contexts.empty()) return false;
  for (const auto& [context, unique] : pause.contexts) {
    const ShownContext* c = worlds_.MainShown(st.target, context);
    if (c == nullptr || c->unique != unique) return false;
  }
  return true;
}

bool Guard::PrivateDebuggerInstrumentationLocked(const DebuggerState& st, const std::string& script) const {
  auto info = st.scriptInfo.find(script);
  if (info == st.scriptInfo.end()) return false;
  if (info->second.evaluate) return true;
  const ShownContext* c = worlds_.MainShown(st.target, info->second.context);
  if (c == nullptr) return false;
  auto published = st.publishedContexts.find(info->second.context);
  return published != st.publishedContexts.end() && published->second == c->unique;
}

// --- Re-validation -----------------------------------------------------------

std::vector<std::string> Guard::RecheckDebuggersLocked() {
  std::vector<std::string> out;
  if (ev_.debuggers.empty()) return out;
  std::vector<std::shared_ptr<DebuggerState>> states;
  for (const auto& [owner, st] : ev_.debuggers) states.push_back(st);
  for (const std::shared_ptr<DebuggerState>& st : states) {
    std::shared_ptr<Target> t = TargetLocked(st->target);
    if (!t || SessionLocked(st->owner) == nullptr) {
      DropDebuggerLocked(st);
      for (auto it = ev_.debuggerReplies.begin(); it != ev_.debuggerReplies.end();) {
        it = it->first.session == st->owner ? ev_.debuggerReplies.erase(it) : std::next(it);
      }
      continue;
    }
    bool revoked =
        !DebuggerAdmissionLocked(st->owner).empty() ||
        (st->pause && (st->pause->published || st->pause->cancel) && !DebuggerContextsLocked(*st, *st->pause));
    if (revoked) ++st->revocation;
    if (t->documentRevision == st->generation && !revoked) continue;
    if (st->pause) out.push_back(ResumeDebuggerLocked(*st));
    ClearDebuggerScriptsLocked(*st);
    ReleaseDebuggerPauseLocked(st->resuming);
    st->resuming = nullptr;
    st->publishedContexts.clear();
    st->full = false;
    st->generation = t->documentRevision;
  }
  return out;
}

}  // namespace zelk::caps::cdp
