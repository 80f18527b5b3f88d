// The debugger gate: which debugger commands the page may send, what their
// answers change, and the script-parsed, paused and resumed events, which
// never reach the page unchecked; and the guard's half of a held pause's
// verification: whether the paused page's frames are all ordinary web
// documents outside the protected origins, whether everything the pause
// names belongs to the page's own main-frame world, and what the page is
// shown when both hold.
#include "caps/cdp/debugger.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "json/number.h"
#include "json/parse.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::DecodeObject;
using internal::EveryFrame;
using internal::Text;

// Gives a reservation back once; later calls do nothing.
void GiveBack(Reservation& r) {
  // The callback is moved out and the member nulled before it runs, because a moved-from
  // std::function is only valid, not guaranteed empty; a second call, or one made while the
  // release is running, then finds nothing to do.
  if (!r.release) return;
  std::function<void()> release = std::move(r.release);
  r.release = nullptr;
  release();
}

// An http or https URL.
bool Web(std::string_view url) {
  std::string s = protect::Scheme(url);
  return s == "http" || s == "https";
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// A frame that shows a protected origin, or that failed to load something.
bool ProtectedOrFailed(const protect::Origins& o, const json::Value& frame) {
  // Either the frame's url or its securityOrigin matching the Origins set is enough, and any
  // non-empty unreachableUrl counts as a failure whatever the frame's origin.
  return o.Loaded(Text(frame.Find("url"))) || o.Loaded(Text(frame.Find("securityOrigin"))) ||
         !Text(frame.Find("unreachableUrl")).empty();
}

// The frame tree of an answer whose root is the state's target showing its
// current document, or null.
const json::Value* RootTree(const json::Value& result, const DebuggerState& st, const Target& t) {
  const json::Value* tree = result.Find("frameTree");
  if (tree == nullptr || !tree->IsObject()) return nullptr;
  const json::Value* frame = tree->Find("frame");
  if (frame == nullptr || !frame->IsObject()) return nullptr;
  // The root must be the target's own frame, carry the loaderId of the target's current non-empty
  // document, and the target's revision must still equal the state's generation; a tree read
  // before or after a navigation is therefore discarded.
  if (Text(frame->Find("id")) != st.target || t.document.empty() || Text(frame->Find("loaderId")) != t.document ||
      t.documentRevision != st.generation) {
    return nullptr;
  }
  return tree;
}

}  // namespace

bool DebuggerDomain(std::string_view m) {
  // The prefixes include the dot, so only real members of the three domains match, not a method
  // whose name merely starts with the same letters.
  return m.starts_with("Debugger.") || m.starts_with("DOMDebugger.") || m.starts_with("EventBreakpoints.");
}

DebuggerLifetime DebuggerLifetimeOf(std::string_view m) {
  // Only these six methods get a lifetime. Every other method, including every DOMDebugger and
  // EventBreakpoints method, falls through to kNone, and Rule refuses kNone and kRefused alike.
  if (m == "Debugger.enable" || m == "Debugger.setInstrumentationBreakpoint") return DebuggerLifetime::kSession;
  if (m == "Debugger.getScriptSource" || m == "Debugger.evaluateOnCallFrame") return DebuggerLifetime::kRefused;
  if (m == "Debugger.disable" || m == "Debugger.removeBreakpoint") return DebuggerLifetime::kDocument;
  if (m == "Debugger.resume") return DebuggerLifetime::kPause;
  return DebuggerLifetime::kNone;
}

std::optional<std::int64_t> DebuggerRemoteContext(std::string_view id) {
  if (id.starts_with("{")) {
    // The JSON form is parsed and only its "injectedScriptId" is read; a missing, non-object or
    // non-integer value gives no context.
    std::optional<json::Value> v = DecodeObject(id);
    const json::Value* n = v ? v->Find("injectedScriptId") : nullptr;
    return n != nullptr ? internal::PlainInteger(*n) : std::nullopt;
  }
  // The dotted form needs exactly two dots. For "123.7.4", first is 3 and second is 5, so
  // substr(4, 1) yields "7", which PlainInteger then reads.
  if (!DebuggerRemoteIdForm(id)) return std::nullopt;
  std::size_t first = id.find('.');
  std::size_t second = id.find('.', first + 1);
  return internal::PlainInteger(id.substr(first + 1, second - first - 1));
}

bool DebuggerRemoteIdForm(std::string_view id) {
  // The JSON form is recognised by its leading brace alone; whether it parses is left to
  // DebuggerRemoteContext.
  return id.starts_with("{") || std::count(id.begin(), id.end(), '.') == 2;
}

Message FailedDebuggerRead() {
  Message m;
  // The error carries only the code and no message.
  m.error = R"({"code":-32000})";
  return m;
}

// --- Helpers -----------------------------------------------------------------

std::chrono::steady_clock::time_point Debugger::Now() const { return r_.core.Now(); }

std::optional<Reservation> Debugger::HoldBytes(std::size_t n) {
  // When the hold fails, the relay is ending. An accepted hold without a reservation object
  // becomes an empty Reservation, so callers can still move and give it back uniformly.
  auto [r, ok] = r_.core.Hold(n);
  if (!ok) return std::nullopt;
  return r ? std::move(*r) : Reservation{};
}

std::shared_ptr<DebuggerState> Debugger::Current(const DebuggerPause& pause) const {
  std::shared_ptr<DebuggerState> st = pause.state.lock();
  if (!st) return nullptr;
  auto it = states_.find(st->owner);
  // A pause counts only while its state is alive, is still the one filed under its owner (not a
  // later one made after a Drop), and still points at this very pause. Relay callbacks that arrive
  // later find null and do nothing.
  if (it == states_.end() || it->second != st || st->pause.get() != &pause) return nullptr;
  return st;
}

// --- Admission and the command gate ------------------------------------------

std::string Debugger::Admission(const std::string& session) const {
  const Session* s = r_.sessions.Find(session);
  std::shared_ptr<Target> t = s != nullptr && !r_.sessions.Refused(session) ? r_.targets.Find(s->target) : nullptr;
  // The session must exist and not be refused, and its target must be alive, a page target, and
  // not showing a protected origin.
  if (!t || t->gone || !PageTargetType(t->typ) || r_.core.o().Loaded(t->url)) return std::string(kOnProtectedOrigin);
  if (r_.worlds.FramesProtected(t->id)) return std::string(kOnProtectedOrigin);
  // Any hidden world refuses, with the reason the worlds record gives.
  if (r_.worlds.AllHidden(t->id) || r_.worlds.AnyHidden(t->id)) return std::string(r_.worlds.HiddenWhy(t->id));
  // Without the command guard's log lines: the command path has already run
  // (and logged) the navigation check, and this one also runs on answers.
  std::shared_ptr<NavGuard> nav = r_.navTable.OfTarget(t->id);
  // A target without a navigation guard is refused with kNotGuarded, so admission needs a NavGuard
  // whose Refusal is empty.
  return nav ? nav->Refusal() : std::string(kNotGuarded);
}

std::string Debugger::Rule(const Command& c) const {
  // Methods outside the debugger domains pass here with "" and are judged elsewhere.
  if (!DebuggerDomain(c.method)) return {};
  DebuggerLifetime life = DebuggerLifetimeOf(c.method);
  if (life == DebuggerLifetime::kNone || life == DebuggerLifetime::kRefused) return std::string(kDebuggerMethods);
  if (std::string r = Admission(c.session); !r.empty()) return r;
  auto it = states_.find(c.session);
  const DebuggerState* st = it == states_.end() ? nullptr : it->second.get();
  // A full state refuses every debugger command until Recheck clears the flag at a document change
  // or a revocation.
  if (st != nullptr && st->full) return std::string(kOnProtectedOrigin);
  std::shared_ptr<Target> t = r_.sessions.TargetOf(c.session);
  if (c.method == "Debugger.enable") {
    // One debugging session per target: a second one would see the pauses
    // of the first without the first's checks.
    for (const auto& [owner, other] : states_) {
      if (owner != c.session && other->target == t->id) return std::string(kOnProtectedOrigin);
    }
    return {};
  }
  // Every method other than enable needs an enabled state of the target's current document. Right
  // after a navigation the generations differ, so commands are refused until Recheck adopts the
  // new revision.
  if (st == nullptr || !st->enabled || st->generation != t->documentRevision) return std::string(kOnProtectedOrigin);
  if (life == DebuggerLifetime::kPause) {
    const DebuggerPause* p = st->pause.get();
    // Resume is allowed only for a pause the page has seen: it must be published, its named
    // contexts must still be the shown ones, its generation must be current, and its deadline must
    // not have passed.
    if (p == nullptr || !p->published || !Contexts(*st, *p) || p->generation != st->generation ||
        Now() >= p->deadline) {
      return std::string(kOnProtectedOrigin);
    }
  }
  // Only breakpoint ids this gate recorded from setInstrumentationBreakpoint answers may be
  // removed.
  if (c.method == "Debugger.removeBreakpoint" && st->breakpoints.count(c.Str("breakpointId")) == 0) {
    return std::string(kOnProtectedOrigin);
  }
  return {};
}

void Debugger::Note(const std::string& session, std::int64_t id, const Command& c) {
  if (!DebuggerDomain(c.method)) return;
  std::shared_ptr<DebuggerState>& slot = states_[session];
  // The state is made on the first admitted debugger command and takes the target's current
  // revision as its generation.
  if (!slot) {
    slot = std::make_shared<DebuggerState>();
    slot->owner = session;
    if (std::shared_ptr<Target> t = r_.sessions.TargetOf(session)) {
      slot->target = t->id;
      slot->generation = t->documentRevision;
    }
  }
  std::shared_ptr<DebuggerState> st = slot;
  auto& replies = replies_;
  if (replies.size() >= kMaxDebuggerScripts) {
    // The records of answers that will never come would stay until their
    // session goes; those whose command is no longer pending go now.
    for (auto it = replies.begin(); it != replies.end();) {
      it = r_.calls.Pending(it->first) ? std::next(it) : replies.erase(it);
    }
  }
  // The generation and revocation are recorded at send time so that Reply can tell whether the
  // state has moved on by the time the answer arrives.
  replies[CallKey{session, id}] =
      std::make_shared<DebuggerReply>(DebuggerReply{st, c.method, st->generation, st->revocation});
  if (c.method == "Debugger.resume") {
    // The pause's held bytes are released now, but the object moves to `resuming` so that the
    // browser's Debugger.resumed event can still be matched against it. Any earlier resuming pause
    // is released first.
    ReleasePause(st->resuming);
    ReleasePause(st->pause);
    st->resuming = std::move(st->pause);
    st->pause = nullptr;
  } else if (c.method == "Debugger.removeBreakpoint") {
    // The id is forgotten when the command is sent, not when it is answered, so a second
    // removeBreakpoint with the same id is refused at once.
    st->breakpoints.erase(c.Str("breakpointId"));
  }
}

bool Debugger::Reply(const std::string& session, std::int64_t id, const Message& m) {
  auto it = replies_.find(CallKey{session, id});
  // Answers with no record are not noted debugger commands and pass unchanged.
  if (it == replies_.end()) return true;
  std::shared_ptr<DebuggerReply> reply = std::move(it->second);
  replies_.erase(it);
  const std::shared_ptr<DebuggerState>& st = reply->state;
  auto current = states_.find(st->owner);
  // If the state was dropped, replaced or revoked after the command was sent, the answer is
  // replaced by a refusal.
  if (current == states_.end() || current->second != st || st->revocation != reply->revocation) return false;
  // enable and setInstrumentationBreakpoint answers still apply after a document change; the other
  // answers count only for the generation they were sent in.
  if (st->generation != reply->generation && DebuggerLifetimeOf(reply->method) != DebuggerLifetime::kSession) {
    return false;
  }
  bool ok = m.error.empty();
  if (reply->method == "Debugger.disable") {
    // The state goes whether or not the browser reported an error.
    Drop(st);
  } else if (reply->method == "Debugger.setInstrumentationBreakpoint") {
    std::optional<json::Value> result = ok ? DecodeObject(m.result) : std::nullopt;
    std::string breakpoint = result ? Text(result->Find("breakpointId")) : std::string();
    // Only a successful answer with a non-empty id is recorded, and at most
    // kMaxDebuggerBreakpoints ids are kept. An id beyond the cap is never recorded, so a later
    // removeBreakpoint for it is refused.
    if (!breakpoint.empty() && st->breakpoints.size() < kMaxDebuggerBreakpoints) st->breakpoints.insert(breakpoint);
  } else if (reply->method == "Debugger.enable") {
    if (ok) {
      // A failed enable drops the state, so the next enable starts from a fresh record.
      st->enabled = true;
    } else {
      Drop(st);
    }
  }
  return true;
}

// --- Events ------------------------------------------------------------------

BrowserVerdict Debugger::Event(const Message& m, std::string_view raw) {
  if (m.method == "Debugger.paused") return Hold(m, raw);
  if (m.method == "Debugger.resumed") return Resumed(m, raw);
  BrowserVerdict v;
  // Script events yield only guard commands and are never forwarded as they are. Every other
  // Debugger event leaves an empty verdict, which means nothing reaches the page.
  if (m.method == "Debugger.scriptParsed" || m.method == "Debugger.scriptFailedToParse") {
    v.send = Script(m, raw);
  }
  return v;
}

std::vector<std::string> Debugger::Script(const Message& m, std::string_view raw) {
  // The asset-taint record of scripts (the scripts the page may not read)
  // sees every one, held here or not. Nothing of a script's source reaches
  // the page through the debugger, whose source-reading methods are all
  // refused.
  r_.taint.NoteScript(m);
  auto found = states_.find(m.sessionId);
  // Events for sessions without a state, or whose state is full, are neither held nor recorded.
  if (found == states_.end() || found->second->full) return {};
  std::shared_ptr<DebuggerState> st = found->second;
  std::optional<json::Value> params = DecodeObject(m.params);
  std::string script = params ? Text(params->Find("scriptId")) : std::string();
  const json::Value* ctxValue = params ? params->Find("executionContextId") : nullptr;
  // A missing, non-numeric or out-of-range context reads as 0, which the next check treats as
  // unusable.
  std::int64_t context = ctxValue != nullptr && ctxValue->IsNumber() ? ctxValue->Int64().value_or(0) : 0;
  const json::Value* url = params ? params->Find("url") : nullptr;
  const json::Value* embedder = params ? params->Find("embedderName") : nullptr;
  // A script without an id or a context, or one loaded from a protected origin, makes the whole
  // state full. Every held script is cleared, and any pause is resumed unseen.
  if (script.empty() || context == 0 || (url != nullptr && !Text(url).empty() && r_.core.o().Loaded(Text(url)))) {
    return Full(*st);
  }
  if (st->scriptInfo.size() >= kMaxDebuggerScripts || raw.size() > kMaxDebuggerEvent) return Full(*st);
  // Both fields must be present as strings and be empty; a missing field does not mark the script
  // as an evaluation.
  bool evaluate = url != nullptr && url->IsString() && url->GetString().empty() && embedder != nullptr &&
                  embedder->IsString() && embedder->GetString().empty();
  // An unadmitted session still has the script's id and context recorded, but its event data is
  // not kept, so none of its bytes are counted.
  bool admitted = Admission(m.sessionId).empty();
  bool isNew = st->scriptInfo.count(script) == 0;
  auto held = st->scripts.find(script);
  // Example: a new admitted id "42" with a 300-byte event needs 2 + 300 = 302. If "42" is already
  // held with a 250-byte event, it needs 300 − 250 = 50 and no id bytes.
  std::int64_t need = isNew ? static_cast<std::int64_t>(script.size()) : 0;
  if (admitted) {
    need += static_cast<std::int64_t>(raw.size());
    if (held != st->scripts.end()) need -= static_cast<std::int64_t>(held->second.data.size());
  }
  // The budget is checked before either reservation is taken, so a refusal leaves nothing held.
  if (need > limit_ - bytes_) return Full(*st);
  std::optional<Reservation> idReservation;
  if (isNew) {
    idReservation = HoldBytes(script.size());
    if (!idReservation) return {};  // the relay is being killed
  }
  std::optional<Reservation> eventReservation;
  if (admitted) {
    eventReservation = HoldBytes(raw.size());
    if (!eventReservation) {
      // The id reservation is given back, so a failed second hold leaves no bytes reserved.
      if (idReservation) GiveBack(*idReservation);
      return {};
    }
  }
  // bytes_ changes only after both reservations have succeeded, keeping it equal to what
  // ClearScripts later subtracts.
  bytes_ += need;
  DebuggerScriptInfo& info = st->scriptInfo[script];
  info.context = context;
  info.evaluate = evaluate;
  if (idReservation) info.reservation = std::move(*idReservation);
  if (admitted) {
    std::string unique;
    // When the context is not among the shown ones, unique stays "". When several entries match,
    // the last one wins.
    for (const ShownContext& c : r_.worlds.ShownOf(st->target)) {
      if (c.id == context) unique = c.unique;
    }
    // The old event's reservation goes back; its bytes were already netted out of `need` above.
    if (held != st->scripts.end()) GiveBack(held->second.reservation);
    st->scripts[script] = DebuggerScript{std::move(*eventReservation), context, std::move(unique), std::string(raw)};
  }
  return {};
}

BrowserVerdict Debugger::Hold(const Message& m, std::string_view raw) {
  BrowserVerdict v;
  auto found = states_.find(m.sessionId);
  if (found == states_.end()) {
    // A session that never used the gate gets an immediate guard-own resume, so the page never
    // learns of the pause.
    v.send.push_back(r_.calls.New(m.sessionId, "Debugger.resume", std::nullopt, false).bytes);
    return v;
  }
  std::shared_ptr<DebuggerState> st = found->second;
  auto resume = [&]() ZELK_REQUIRES(kGuardLock) {
    // The lambda appends to the verdict by reference and returns a copy of it, so each early exit
    // carries the resume.
    v.send.push_back(Resume(*st));
    return v;
  };
  if (!st->enabled || st->full || raw.size() > kMaxDebuggerEvent || r_.sessions.Refused(m.sessionId) ||
      !Admission(m.sessionId).empty()) {
    return resume();
  }
  std::optional<json::Value> params = DecodeObject(m.params);
  if (!params) return resume();
  std::string reason = Text(params->Find("reason"));
  if (reason == "instrumentation") {
    const json::Value* data = params->Find("data");
    std::string script = data != nullptr ? Text(data->Find("scriptId")) : std::string();
    // Without a scriptId in the breakpoint data, the top call frame's location supplies one.
    if (script.empty()) {
      const json::Value* frames = params->Find("callFrames");
      if (frames != nullptr && frames->IsArray() && !frames->Items().empty()) {
        const json::Value* location = frames->Items().front().Find("location");
        script = location != nullptr ? Text(location->Find("scriptId")) : std::string();
      }
    }
    if (PrivateInstrumentation(*st, script)) {
      // The resume is sent, and any pause it moved to `resuming` is dropped, so neither this pause
      // nor its end reaches the page.
      v.send.push_back(Resume(*st));
      ReleasePause(st->resuming);
      st->resuming = nullptr;
      return v;
    }
  }
  auto now = Now();
  if (!st->pause) {
    // The pause is made only on the first paused event. The second event, which follows the
    // guard's own Debugger.pause, reuses it and keeps the first deadline.
    st->pause = std::make_shared<DebuggerPause>();
    st->pause->state = st;
    st->pause->generation = st->generation;
    st->pause->deadline = now + kDebuggerPauseLife;
  }
  std::shared_ptr<DebuggerPause> pause = st->pause;
  // A paused event arriving while a pause is already being verified or shown, or after its
  // generation or deadline has lapsed, is resumed unseen.
  if (pause->published || pause->verifying || pause->generation != st->generation || now >= pause->deadline) {
    return resume();
  }
  if (reason != "instrumentation") return HoldData(pause, raw);
  // Each pause is converted only once, and only when the page has breakpoints recorded.
  if (pause->instrumentation || st->breakpoints.empty()) return resume();
  // The browser pauses for an instrumentation breakpoint before it has
  // reported everything the page would need to check; asking it to pause at
  // the next statement and going on gives an ordinary pause that can be
  // verified like any other, under the same deadline.
  pause->instrumentation = true;
  OwnCall ask = r_.calls.New(st->owner, "Debugger.pause", std::nullopt, false);
  std::weak_ptr<DebuggerPause> weak = pause;
  // The callback holds only a weak pointer, so it does not keep the pause alive. If the pause is
  // no longer current, nothing is sent. A successful answer within the deadline sends resume, so
  // the browser stops again at the next statement; otherwise Resume ends the pause.
  ask.call->fn = [this, weak](const Message& answer) ZELK_REQUIRES(kGuardLock) -> std::vector<std::string> {
    std::shared_ptr<DebuggerPause> p = weak.lock();
    std::shared_ptr<DebuggerState> s = p ? Current(*p) : nullptr;
    if (!s || p->generation != s->generation) return {};
    if (answer.error.empty() && Now() < p->deadline && Admission(s->owner).empty()) {
      return {r_.calls.New(s->owner, "Debugger.resume", std::nullopt, false).bytes};
    }
    return {Resume(*s)};
  };
  v.send.push_back(std::move(ask.bytes));
  // Registering the deadline makes the relay end this pause if it outlives kDebuggerPauseLife.
  v.debuggerDeadlines.push_back(pause);
  return v;
}

BrowserVerdict Debugger::HoldData(const std::shared_ptr<DebuggerPause>& pause, std::string_view raw) {
  BrowserVerdict v;
  std::shared_ptr<DebuggerState> st = pause->state.lock();
  if (!st) return v;
  // An event beyond the remaining budget makes the state full, which resumes the pause.
  if (static_cast<std::int64_t>(raw.size()) > limit_ - bytes_) {
    v.send = Full(*st);
    return v;
  }
  std::optional<Reservation> r = HoldBytes(raw.size());
  if (!r) return v;
  // Setting verifying makes any further paused event resume until this pause is published or
  // ended.
  pause->verifying = true;
  bytes_ += static_cast<std::int64_t>(raw.size());
  pause->reservation = std::move(*r);
  pause->data = std::string(raw);
  // The relay reads the frame tree for this pause and watches its deadline; Publish or End follows
  // from that.
  v.debuggerReads.push_back(pause);
  v.debuggerDeadlines.push_back(pause);
  return v;
}

BrowserVerdict Debugger::Resumed(const Message& m, std::string_view raw) {
  BrowserVerdict v;
  auto found = states_.find(m.sessionId);
  if (found == states_.end()) return v;
  DebuggerState& st = *found->second;
  // Only a pause that Resume or Note moved to `resuming` can match, and it is consumed here
  // whether or not the event goes on.
  std::shared_ptr<DebuggerPause> p = std::move(st.resuming);
  st.resuming = nullptr;
  if (!p) return v;
  ReleasePause(p);
  // The resumed event reaches the page only if the page saw the pause and its contexts, generation
  // and admission all still hold.
  if (p->published && p->generation == st.generation && Contexts(st, *p) && Admission(st.owner).empty()) {
    v.forward = std::string(raw);
  }
  return v;
}

// --- Bookkeeping -------------------------------------------------------------

std::string Debugger::Resume(DebuggerState& st) {
  ReleasePause(st.resuming);
  st.resuming = nullptr;
  std::shared_ptr<DebuggerPause> p = std::move(st.pause);
  st.pause = nullptr;
  // Releasing the pause frees its data and cancels any publication waiting for credit before its
  // state is read below.
  ReleasePause(p);
  if (p && p->published) {
    std::shared_ptr<Target> t = r_.targets.Find(st.target);
    if (t && t->documentRevision == st.generation && Contexts(st, *p) && Admission(st.owner).empty()) {
      // The page saw the pause, so it may see it end.
      st.resuming = std::move(p);
    }
  }
  // The resume always goes to the browser, whether or not the page ever saw the pause.
  return r_.calls.New(st.owner, "Debugger.resume", std::nullopt, false).bytes;
}

std::vector<std::string> Debugger::Full(DebuggerState& st) {
  // While full, Rule refuses every command, Script ignores events and Hold resumes pauses, until
  // Recheck clears the flag.
  st.full = true;
  ClearScripts(st);
  std::vector<std::string> out;
  if (st.pause) {
    out.push_back(Resume(st));
    // Clearing `resuming` right after Resume means the page is never told that a pause it saw has
    // ended.
    ReleasePause(st.resuming);
    st.resuming = nullptr;
  }
  return out;
}

void Debugger::ClearScripts(DebuggerState& st) {
  for (auto& [id, info] : st.scriptInfo) {
    GiveBack(info.reservation);
    // This subtracts the id bytes Script added for a new script; the loop below subtracts the
    // event bytes.
    bytes_ -= static_cast<std::int64_t>(id.size());
  }
  for (auto& [id, script] : st.scripts) {
    GiveBack(script.reservation);
    bytes_ -= static_cast<std::int64_t>(script.data.size());
  }
  st.scriptInfo.clear();
  st.scripts.clear();
}

void Debugger::ReleasePause(const std::shared_ptr<DebuggerPause>& pause) {
  if (!pause) return;
  if (pause->cancel) {
    // The cancel is moved out and nulled first, so it runs once even if it re-enters the guard.
    std::function<void()> cancel = std::move(pause->cancel);
    pause->cancel = nullptr;
    cancel();
  }
  bytes_ -= static_cast<std::int64_t>(pause->data.size());
  // Swapping with an empty string frees the capacity, and the emptied data makes a second release
  // subtract zero.
  std::string().swap(pause->data);
  if (pause->reservation) GiveBack(*pause->reservation);
  pause->reservation.reset();
}

void Debugger::Drop(const std::shared_ptr<DebuggerState>& st) {
  if (!st) return;
  ClearScripts(*st);
  ReleasePause(st->pause);
  ReleasePause(st->resuming);
  st->pause = nullptr;
  st->resuming = nullptr;
  // The entry is erased only while the map still holds this state, so dropping a stale state
  // leaves its replacement alone.
  if (auto it = states_.find(st->owner); it != states_.end() && it->second == st) {
    states_.erase(it);
  }
}

void Debugger::SessionGone(const std::string& session) {
  auto it = states_.find(session);
  // A copy is passed because Drop erases the map entry; a reference to it->second would dangle
  // mid-call.
  if (it != states_.end()) Drop(std::shared_ptr<DebuggerState>(it->second));
  for (auto r = replies_.begin(); r != replies_.end();) {
    r = r->first.session == session ? replies_.erase(r) : std::next(r);
  }
}

void Debugger::TargetGone(const std::string& target) {
  // The matches are collected first because Drop erases from states_, which would break the
  // iteration.
  std::vector<std::shared_ptr<DebuggerState>> on;
  for (const auto& [owner, st] : states_) {
    if (st->target == target) on.push_back(st);
  }
  for (const std::shared_ptr<DebuggerState>& st : on) Drop(st);
}

void Debugger::DropAll() {
  while (!states_.empty()) {
    // The pointer is copied for the same reason; each Drop removes the first entry, so the loop
    // ends.
    std::shared_ptr<DebuggerState> st = states_.begin()->second;
    Drop(st);
  }
  replies_.clear();
}

// --- Context tests -----------------------------------------------------------

bool Debugger::Contexts(const DebuggerState& st, const DebuggerPause& pause) const {
  // A pause that names no context fails. Every named context must still be a shown main-world
  // context with the same unique id.
  if (!r_.worlds.ShownSetUsable(st.target) || pause.contexts.empty()) return false;
  for (const auto& [context, unique] : pause.contexts) {
    const ShownContext* c = r_.worlds.MainShown(st.target, context);
    if (c == nullptr || c->unique != unique) return false;
  }
  return true;
}

bool Debugger::PrivateInstrumentation(const DebuggerState& st, const std::string& script) const {
  auto info = st.scriptInfo.find(script);
  if (info == st.scriptInfo.end()) return false;
  // An unknown script gives false, and a script made by an evaluation gives true.
  if (info->second.evaluate) return true;
  const ShownContext* c = r_.worlds.MainShown(st.target, info->second.context);
  if (c == nullptr) return false;
  auto published = st.publishedContexts.find(info->second.context);
  // True when the script's context is shown and was already published to the page with the same
  // unique id.
  return published != st.publishedContexts.end() && published->second == c->unique;
}

// --- Re-validation -----------------------------------------------------------

std::vector<std::string> Debugger::Recheck() {
  std::vector<std::string> out;
  if (states_.empty()) return out;
  std::vector<std::shared_ptr<DebuggerState>> states;
  // A snapshot is iterated, so states_ is not walked while Resume and the other calls below run.
  for (const auto& [owner, st] : states_) states.push_back(st);
  for (const std::shared_ptr<DebuggerState>& st : states) {
    // A gone session's or target's state went when the notice came
    // (SessionGone, TargetGone); a target's record outlives its end.
    std::shared_ptr<Target> t = r_.targets.Find(st->target);
    if (!t) continue;
    bool revoked = !Admission(st->owner).empty() ||
                   (st->pause && (st->pause->published || st->pause->cancel) && !Contexts(*st, *st->pause));
    // The revocation count rises, so every reply noted before it is refused in Reply.
    if (revoked) ++st->revocation;
    // A state whose document is unchanged and not revoked is left as it is.
    if (t->documentRevision == st->generation && !revoked) continue;
    if (st->pause) out.push_back(Resume(*st));
    ClearScripts(*st);
    ReleasePause(st->resuming);
    st->resuming = nullptr;
    st->publishedContexts.clear();
    st->full = false;
    // The reset keeps `enabled` and the breakpoints but drops held scripts, the pause and
    // published contexts, and adopts the target's current revision. Commands from the new document
    // are then admitted again.
    st->generation = t->documentRevision;
  }
  return out;
}

// --- A held pause's verification and publication ----------------------------

bool Debugger::PlacementPending(const std::shared_ptr<DebuggerPause>& pause, const Message& m) {
  std::shared_ptr<DebuggerState> st = Current(*pause);
  if (!st || pause->generation != st->generation || Now() >= pause->deadline) return false;
  if (!m.error.empty() || !Admission(st->owner).empty() || r_.sessions.Refused(st->owner)) return false;
  std::shared_ptr<Target> t = r_.targets.Find(st->target);
  std::optional<json::Value> result = DecodeObject(m.result);
  const json::Value* tree = t && result ? RootTree(*result, *st, *t) : nullptr;
  // Asking again is worth it only when the root tree is current and no frame has failed.
  return tree != nullptr && UnsettledTree(st->target, *tree);
}

bool Debugger::UnsettledTree(const std::string& target, const json::Value& tree) const {
  bool unsettled = false;
  bool clean = EveryFrame(tree, [&](const json::Value* frame) {
    std::string id = frame != nullptr ? Text(frame->Find("id")) : std::string();
    // A frame that is null, has no id, or is protected or failed makes the whole tree fail.
    if (id.empty() || ProtectedOrFailed(r_.core.o(), *frame)) return false;
    std::string url = Text(frame->Find("url"));
    std::string origin = Text(frame->Find("securityOrigin"));
    if (Web(url) && Web(origin)) return true;
    // Only a child frame that has not committed anything yet may still
    // become an ordinary web document.
    if (id == target || (!url.empty() && url != "about:blank") || (!origin.empty() && origin != "://")) return false;
    unsettled = true;
    return true;
  });
  // True only when no frame failed and at least one frame is still unsettled.
  return clean && unsettled;
}

bool Debugger::Tree(const DebuggerState& st, const Message& m) const {
  if (!m.error.empty() || !Admission(st.owner).empty() || r_.sessions.Refused(st.owner)) return false;
  std::shared_ptr<Target> t = r_.targets.Find(st.target);
  std::optional<json::Value> result = DecodeObject(m.result);
  const json::Value* tree = t && result ? RootTree(*result, st, *t) : nullptr;
  return tree != nullptr && EveryFrame(*tree, [&](const json::Value* frame) {
           // Every frame must have an http(s) url and an http(s) origin, and must be neither
           // protected nor failed.
           return frame != nullptr && frame->IsObject() && Web(Text(frame->Find("url"))) &&
                  Web(Text(frame->Find("securityOrigin"))) && !ProtectedOrFailed(r_.core.o(), *frame);
         });
}

bool Debugger::IDs(const DebuggerState& st, DebuggerPause& pause, const json::Value& event) const {
  // An explicit stack walks the event without recursion, so nesting depth does not deepen the call
  // stack.
  std::vector<const json::Value*> stack{&event};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->IsArray()) {
      for (const json::Value& item : v->Items()) stack.push_back(&item);
      continue;
    }
    if (!v->IsObject()) continue;
    for (const json::Member& member : v->Members()) {
      const std::string& key = member.key;
      if (key == "scriptId") {
        if (!member.value.IsString()) return false;
        auto held = st.scripts.find(member.value.GetString());
        // Every scriptId anywhere in the event must be held, and its context must still be shown
        // with the same unique id. It is added to the pause, so its parsed event is published too.
        if (held == st.scripts.end()) return false;
        const ShownContext* c = r_.worlds.MainShown(st.target, held->second.context);
        if (c == nullptr || c->unique != held->second.unique) return false;
        pause.scripts.insert(held->first);
        pause.contexts[held->second.context] = c->unique;
      } else if (key == "callFrameId") {
        // A callFrameId is accepted only if it is one of the call frames Publish collected.
        if (!member.value.IsString() || pause.frames.count(member.value.GetString()) == 0) return false;
      } else if (key == "objectId" || EndsWith(key, "ObjectId")) {
        // Every objectId-like key, such as objectId or one ending in "ObjectId", must name a
        // context the pause already names.
        std::optional<std::int64_t> context =
            member.value.IsString() ? DebuggerRemoteContext(member.value.GetString()) : std::nullopt;
        if (!context) return false;
        auto named = pause.contexts.find(*context);
        const ShownContext* c = r_.worlds.MainShown(st.target, *context);
        if (named == pause.contexts.end() || c == nullptr || named->second != c->unique) return false;
      }
      // The value is walked further even after it matched, so ids nested inside it are checked as
      // well.
      stack.push_back(&member.value);
    }
  }
  return true;
}

BrowserVerdict Debugger::Publish(const std::shared_ptr<DebuggerPause>& pause, const Message& m) {
  BrowserVerdict v;
  std::shared_ptr<DebuggerState> st = Current(*pause);
  if (!st) return v;
  auto resume = [&]() ZELK_REQUIRES(kGuardLock) {
    v.send.push_back(Resume(*st));
    return v;
  };
  if (pause->generation != st->generation || Now() >= pause->deadline || !Tree(*st, m)) {
    return resume();
  }
  std::optional<json::Value> event = DecodeObject(pause->data);
  const json::Value* params = event ? event->Find("params") : nullptr;
  const json::Value* frames = params != nullptr ? params->Find("callFrames") : nullptr;
  if (frames == nullptr || !frames->IsArray() || frames->Items().empty() || !r_.worlds.ShownSetUsable(st->target)) {
    return resume();
  }
  std::shared_ptr<Target> t = r_.targets.Find(st->target);
  // The document is captured here, so Publishable can refuse if the target navigates before the
  // write.
  pause->document = t->document;
  // The sets are rebuilt from scratch on each attempt.
  pause->frames.clear();
  pause->scripts.clear();
  pause->contexts.clear();
  for (const json::Value& frame : frames->Items()) {
    const json::Value* location = frame.Find("location");
    auto held = st->scripts.find(location != nullptr ? Text(location->Find("scriptId")) : std::string());
    if (held == st->scripts.end()) return resume();
    std::string frameId = Text(frame.Find("callFrameId"));
    // The call frame id's context must equal the context of the script its location names.
    if (frameId.empty() || DebuggerRemoteContext(frameId) != held->second.context) return resume();
    const ShownContext* c = r_.worlds.MainShown(st->target, held->second.context);
    if (c == nullptr || c->unique != held->second.unique) return resume();
    pause->frames.insert(frameId);
    pause->contexts[held->second.context] = c->unique;
    pause->scripts.insert(held->first);
  }
  if (!IDs(*st, *pause, *event)) return resume();
  std::vector<std::string> messages;
  // The page gets each named script's held parsed event, in byte-wise order of script id, then the
  // paused event.
  for (const std::string& script : pause->scripts) messages.push_back(st->scripts.at(script).data);
  messages.push_back(pause->data);
  std::vector<Reservation> taken;
  for (const std::string& message : messages) {
    // Each copy's capacity is reserved. If one hold fails, the holds already taken are released,
    // and an empty verdict is returned.
    std::optional<Reservation> r = HoldBytes(message.capacity());
    if (!r) {
      ReleaseReservations(taken);
      return BrowserVerdict{};  // the relay is being killed
    }
    taken.push_back(std::move(*r));
  }
  v.page = std::move(messages);
  v.releases = std::move(taken);
  return v;
}

std::optional<std::string> Debugger::End(const std::shared_ptr<DebuggerPause>& pause) {
  std::shared_ptr<DebuggerState> st = Current(*pause);
  if (!st) return std::nullopt;
  // Only a pause that is still current can be ended; otherwise there is nothing to send.
  return Resume(*st);
}

bool Debugger::Publishable(const DebuggerPause& pause, const Message* m) const {
  std::shared_ptr<DebuggerState> st = Current(pause);
  if (!st) return false;
  std::shared_ptr<Target> t = r_.targets.Find(st->target);
  // The pause, the state and the target must all share one generation, the document must be the
  // one captured in Publish, and the deadline must not have passed.
  if (!t || pause.generation != st->generation || t->documentRevision != st->generation ||
      t->document != pause.document || Now() >= pause.deadline) {
    return false;
  }
  if (!Contexts(*st, pause) || !Admission(st->owner).empty() || r_.sessions.Refused(st->owner)) {
    return false;
  }
  // Without a fresh tree, the frame check is skipped.
  return m == nullptr || Tree(*st, *m);
}

void Debugger::Published(DebuggerPause& pause) {
  pause.published = true;
  // The cancel is dropped without running, because the publication it would end has completed.
  pause.cancel = nullptr;
  if (std::shared_ptr<DebuggerState> st = pause.state.lock()) {
    // These contexts are recorded so PrivateInstrumentation can recognise them until Recheck
    // clears them.
    for (const auto& [context, unique] : pause.contexts) st->publishedContexts[context] = unique;
  }
}

}  // namespace zelk::caps::cdp
