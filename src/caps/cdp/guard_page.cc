// The command guard: every command of the page passes here, in one fixed
// order of checks, before the browser sees it.
#include <fmt/format.h>

#include <cmath>

#include "caps/cdp/command_table.h"
#include "caps/cdp/guard.h"
#include "caps/cdp/guard_tables.h"
#include "caps/cdp/json_util.h"
#include "caps/cdp/limits.h"
#include "json/number.h"
#include "json/parse.h"
#include "json/utf8.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::In;

// Refusal reasons sent back to the page in the error of the refused command.
constexpr std::string_view kNotACommand = "not a CDP command";
constexpr std::string_view kHistoryUnknown = "can't tell where the history entry leads";
constexpr std::string_view kUnknownSession = "zelk doesn't know which target this session belongs to";
constexpr std::string_view kNotGuarded = "zelk can't keep wendle's origin out of this target";
constexpr std::string_view kErrorPage =
    "the target shows Chrome's error page for a protected URL, which names it; zelk only lets a page navigate, "
    "reload or close it";

constexpr std::string_view kBrowserNumber =
    "the browser can't read a number this large, so it would never answer the command";
constexpr std::string_view kBrowserDepth =
    "the command is nested deeper than the browser reads, so it would never answer it";

// Domains whose enable and disable commands ErrorPageRule still lets through.
bool EnableDomain(std::string_view d) {
  return In(d, {"Page", "Runtime", "Target", "Inspector", "Network", "Log", "Fetch"});
}

// True when the browser reads the page's bytes exactly as we parsed them:
// valid UTF-8 and no escaped surrogate (our parser turns a lone one into
// U+FFFD; the browser might not). Anything else is re-encoded from what we
// judged.
bool Faithful(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = json::ValidRuneLength(raw.substr(i));
    // A rune length of 0 means invalid UTF-8 at this byte.
    if (n == 0) return false;
    if (raw[i] == '\\' && i + 2 < raw.size() && raw[i + 1] == 'u' && (raw[i + 2] == 'd' || raw[i + 2] == 'D')) {
      return false;
    }
    i += raw[i] == '\\' ? std::min<std::size_t>(2, raw.size() - i) : n;
  }
  return true;
}

// Why the browser could not read a message that we could: it refuses a
// number beyond a double's range and nesting past its depth, and answers
// such a message without its id, so the page's call would never complete.
std::string BrowserUnreadable(const json::Value& root) {
  // The root counts as depth 1, and an explicit stack keeps deep input from deepening the call
  // stack.
  std::vector<std::pair<const json::Value*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    // A number that ParseFloat64 rejects, such as 1e400, makes the message unreadable at any
    // depth.
    if (v->IsNumber() && !json::ParseFloat64(v->NumberText())) return std::string(kBrowserNumber);
    if (!v->IsObject() && !v->IsArray()) continue;
    // Depth is checked only on objects and arrays, so a scalar one level below the deepest allowed
    // container passes.
    if (depth > kBrowserMaxDepth) return std::string(kBrowserDepth);
    for (const json::Member& m : v->Members()) stack.emplace_back(&m.value, depth + 1);
    for (const json::Value& e : v->Items()) stack.emplace_back(&e, depth + 1);
  }
  return {};
}

// The message with every value below its top-level members replaced by
// null, so that its id still reads when something deeper is malformed or
// nested past what the reader takes. Strings are passed over whole; the
// result is no JSON when the brackets do not pair up.
std::string TopLevelOnly(std::string_view bytes) {
  std::string out;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char ch = bytes[i];
    // Whether to copy is decided before this byte changes the depth.
    const bool keep = depth <= 1;
    if (ch == '"') {
      std::size_t end = i + 1;
      while (end < bytes.size() && bytes[end] != '"') end += bytes[end] == '\\' ? 2 : 1;
      // An unterminated string gives no result at all.
      if (end >= bytes.size()) return {};
      if (keep) out.append(bytes.substr(i, end - i + 1));
      i = end;
    } else if (ch == '{' || ch == '[') {
      // For example {"id":5,"params":{"a":[1]}} becomes {"id":5,"params":null}: the opening at
      // depth 2 writes null, and nothing deeper is written.
      if (++depth == 1) out += ch;
      if (depth == 2) out += "null";
    } else if (ch == '}' || ch == ']') {
      // A closing bracket with nothing open makes the result empty, which never parses.
      if (depth == 0) return {};
      if (depth-- == 1) out += ch;
    } else if (keep) {
      out += ch;
    }
  }
  return out;
}

}  // namespace

bool FetchContinuation(std::string_view m) { return InTable(kFetchContinuations, m); }

// --- Commands ----------------------------------------------------------------

ParsedCommand ParseCommand(std::string_view bytes) {
  ParsedCommand out;
  base::Result<json::Value> doc = json::ParseValue(bytes);
  if (!doc.ok()) {
    // A member named twice could be read two ways, and what is malformed or
    // nested too deeply below the top cannot be read at all, so it is no
    // command; its id, when the top level has one, still gets the page an
    // answer.
    base::Result<json::Value> loose = json::ParseValue(TopLevelOnly(bytes), {.allowDuplicateKeys = true});
    if (loose.ok() && loose->IsObject()) {
      // An id that is not a number leaves the result without one.
      if (const json::Value* id = loose->Find("id"); id != nullptr && id->IsNumber()) out.id = id->Int64();
    }
    return out;
  }
  if (!doc->IsObject()) return out;
  const json::Value& root = *doc;
  const json::Value* id = root.Find("id");
  if (id == nullptr || !id->IsNumber()) return out;
  out.id = id->Int64();
  if (!out.id) return out;
  const json::Value* method = root.Find("method");
  // The method must be a non-empty string; sessionId, if present, must be a string.
  if (method == nullptr || !method->IsString() || method->GetString().empty()) return out;
  const json::Value* session = root.Find("sessionId");
  if (session != nullptr && !session->IsString()) return out;
  const json::Value* params = root.Find("params");
  // A null params counts as absent; any other type than an object is no command.
  if (params != nullptr && !params->IsNull() && !params->IsObject()) return out;
  Command c;
  c.id = *out.id;
  c.method = method->GetString();
  if (session != nullptr) c.session = session->GetString();
  if (params != nullptr && params->IsObject()) c.params = *params;
  // The raw bytes, whether they can be sent as is, and any reason the browser would not read them
  // are fixed once, at parse time.
  c.raw = std::string(bytes);
  c.rawFaithful = Faithful(bytes);
  c.unreadable = BrowserUnreadable(root);
  out.command = std::move(c);
  return out;
}

std::string Command::Bytes() const {
  // Faithful bytes go as the page wrote them; otherwise only id, method, params and a non-empty
  // sessionId are written out again, and every other member is dropped.
  if (rawFaithful) return raw;
  json::Value v = json::Value::Object();
  v.Set("id", json::Value::Int(id));
  v.Set("method", json::Value::String(method));
  if (params) v.Set("params", *params);
  if (!session.empty()) v.Set("sessionId", json::Value::String(session));
  return cdp::Encode(v);
}

const json::Value* Command::Param(std::string_view key) const { return params ? params->Find(key) : nullptr; }

std::string Command::Str(std::string_view key) const {
  const json::Value* v = Param(key);
  return v != nullptr && v->IsString() ? v->GetString() : std::string();
}

// --- Sessions ----------------------------------------------------------------

std::string NavGuards::UnknownRule(const Command& c) const {
  // A known session passes; otherwise the refusal adds the recorded reason it is unknown, if there
  // is one.
  if (r_.sessions.Known(c.session)) return {};
  if (std::string reason = UnknownReason(c.session); !reason.empty()) {
    return fmt::format("{}: {}", kUnknownSession, reason);
  }
  return std::string(kUnknownSession);
}

std::string NavGuards::Rule(const Command& c) const {
  const Session* s = r_.sessions.Find(c.session);
  // Only page and worker sessions are judged here; others pass this rule.
  if (s == nullptr || !(PageTargetType(s->typ) || WorkerTargetType(s->typ))) return {};
  auto with = [](std::string_view reason) {
    return reason.empty() ? std::string(kNotGuarded) : fmt::format("{}: {}", kNotGuarded, reason);
  };
  std::shared_ptr<NavGuard> nav = OfTarget(s->target);
  if (!nav) {
    r_.core.Log("cdp: refused a command on a target whose navigations aren't guarded");
    return std::string(kNotGuarded);
  }
  const NavGuard& g = *nav;
  // A confirmation that is pending or failed refuses before the guard's own state is looked at.
  if (g.confirmation && (!g.confirmation->done || g.confirmation->failed)) return with(g.confirmation->reason);
  if (g.done && !g.failed) return {};
  if (g.failed) return with(g.reason);
  // The guard is neither done nor failed, so it is not ready yet.
  r_.core.Log("cdp: refused a command on a target whose navigation guard isn't ready");
  return std::string(kNotGuarded);
}

std::string NavGuards::ErrorPageRule(const Command& c) const {
  if (r_.sessions.Find(c.session) == nullptr) return {};
  std::shared_ptr<NavGuard> nav = OfPageSession(c.session);
  // The rule applies only while the page session's guard records an error URL that the origins
  // load.
  if (!nav || nav->errorURL.empty() || !r_.core.o().Loaded(nav->errorURL)) return {};
  // A reload that would run script on the error page is refused, although reload is a navigation
  // command.
  if (c.method == "Page.reload" && c.Param("scriptToEvaluateOnLoad") != nullptr) return std::string(kErrorPage);
  if (InTable(kNavigationCommands, c.method) || FetchContinuation(c.method)) return {};
  std::size_t dot = c.method.find('.');
  // For example "Network.enable" splits into "Network" and "enable" and passes, while
  // "Runtime.evaluate" is refused.
  if (dot != std::string::npos && EnableDomain(std::string_view(c.method).substr(0, dot))) {
    std::string_view rest = std::string_view(c.method).substr(dot + 1);
    if (rest == "enable" || rest == "disable") return {};
  }
  return std::string(kErrorPage);
}

// Keeps the page out of hidden worlds, protected frames and the renderer
// as a whole.
std::string Worlds::Rule(const Command& c) const {
  std::string target = r_.sessions.RecordedTargetIdOf(c.session);
  if (!target.empty()) {
    // Frame content rules come first whenever the session has a recorded target.
    if (std::string r = FrameContentRule(c, target); !r.empty()) return r;
  }
  std::shared_ptr<Target> t = target.empty() ? nullptr : r_.targets.Find(target);
  const Session* s = r_.sessions.Find(c.session);
  // The type comes from the target record, then from the session, and is empty when neither is
  // known.
  std::string type = t ? t->typ : (s != nullptr ? s->typ : std::string());
  if (!PageTargetType(type)) return ContextRule(c, target);
  // Only four HeapProfiler commands are let through on page targets.
  if (c.method.starts_with("HeapProfiler.") &&
      !In(c.method, {"HeapProfiler.enable", "HeapProfiler.disable", "HeapProfiler.collectGarbage",
                     "HeapProfiler.getHeapObjectId"})) {
    return "HeapProfiler reads the page's whole renderer, browser extensions' worlds included";
  }
  // A conditional breakpoint with no url is refused.
  if (c.method == "Debugger.setBreakpointByUrl" && !c.Str("condition").empty() && c.Str("url").empty()) {
    return "a breakpoint condition that could run in a browser extension's world needs a url naming the page's "
           "own script";
  }
  return ContextRule(c, target);
}

// --- Checks ------------------------------------------------------------------

CommandResult JudgeCommand(Rooms& rooms, const Command& c, bool fetchedHistory) {
  CommandResult out;
  const Judging j{c, fetchedHistory};
  // Rules run in the order CommandRules gives them, and the first verdict other than allow
  // decides.
  for (const CommandRule& rule : CommandRules()) {
    Verdict v = rule.judge(rooms.guard, j);
    switch (v.kind) {
      case Verdict::Kind::kAllow:
        continue;
      case Verdict::Kind::kRefuse:
        if (rule.logRefusal) rooms.core.Log(fmt::format("cdp: refused {}: {}", c.method, v.text));
        out.reply = Refusal(c.id, c.session, v.text);
        return out;
      case Verdict::Kind::kHold:
        out.wait = std::move(v.wait);
        // A hold without a wait object means the command waits for the history entries, which
        // AfterHistory then judges.
        out.history = out.wait == nullptr;
        return out;
      case Verdict::Kind::kRewrite:
        out.reply = std::move(v.text);
        return out;
    }
  }
  // Every rule allowed: a copy is stripped by the documents part and admitted, and the original
  // command is left untouched.
  Command sent = c;
  rooms.documents.Strip(sent);
  out.forward = AdmitCommand(rooms, sent);
  return out;
}

CommandResult Guard::FromCommand(const ParsedCommand& parsed) {
  CommandResult out;
  if (!parsed.command) {
    // Any usable id, negative ones too, gets an answer the page can match.
    if (parsed.id) out.reply = Refusal(*parsed.id, "", kNotACommand);
    return out;
  }
  const Command& c = *parsed.command;
  GuardLock lock(mu_);
  // A Zelk.action with an id below kOwnIdBase is answered here with an empty result after
  // VerifyInput and never reaches the browser.
  if (c.method == "Zelk.action" && c.id < kOwnIdBase) {
    documents_.VerifyInput();
    json::Value v = json::Value::Object();
    v.Set("id", json::Value::Int(c.id));
    v.Set("result", json::Value::Object());
    if (!c.session.empty()) v.Set("sessionId", json::Value::String(c.session));
    out.reply = cdp::Encode(v);
    return out;
  }
  return JudgeCommand(rooms_, c, false);
}

CommandResult Guard::AfterHistory(const Command& c, bool ok, const json::Value* answer) {
  GuardLock lock(mu_);
  // The answer is remembered only when the call succeeded; otherwise null.
  history_.Remember(navs_.OfPageSession(c.session).get(), ok ? answer : nullptr);
  CommandResult out;
  struct Entry {
    std::string id, url, typed;
  };
  std::vector<Entry> entries;
  // Every entry must be an object with a numeric id and string url and userTypedURL where present;
  // any other shape refuses the whole command.
  bool decoded = ok && answer != nullptr && answer->IsObject();
  if (decoded) {
    const json::Value* list = answer->Find("entries");
    decoded = list != nullptr && list->IsArray();
    if (decoded) {
      for (const json::Value& e : list->Items()) {
        const json::Value* id = e.Find("id");
        const json::Value* url = e.Find("url");
        const json::Value* typed = e.Find("userTypedURL");
        if (!e.IsObject() || id == nullptr || !id->IsNumber() || (url != nullptr && !url->IsString()) ||
            (typed != nullptr && !typed->IsString())) {
          decoded = false;
          break;
        }
        entries.push_back({id->NumberText(), url ? url->GetString() : "", typed ? typed->GetString() : ""});
      }
    }
  }
  if (!decoded) {
    out.reply = Refusal(c.id, c.session, kHistoryUnknown);
    return out;
  }
  const json::Value* want = c.Param("entryId");
  bool matched = false;
  if (want != nullptr && want->IsNumber()) {
    for (const Entry& e : entries) {
      // Ids are compared by their number text, so an entryId of 5 matches an entry whose id reads
      // "5".
      if (e.id != want->NumberText()) continue;
      matched = true;
      // The destination, from both the url and the typed URL, is checked, and any reason refuses.
      if (std::string reason = DestinationReason(rooms_, {e.url, e.typed}); !reason.empty()) {
        out.reply = Refusal(c.id, c.session, reason);
        return out;
      }
    }
  }
  if (!matched) {
    out.reply = Refusal(c.id, c.session, kHistoryUnknown);
    return out;
  }
  // The rules run again with fetchedHistory set, now that the destination has been checked.
  return JudgeCommand(rooms_, c, true);
}

std::string AdmitCommand(Rooms& rooms, const Command& c) {
  // Admission records the call with each part that tracks it, in this order, before the bytes go
  // out.
  CallKey key{c.session, c.id};
  rooms.calls.Admit(key, KindOf(c.method));
  rooms.bodies.NoteCall(c);
  rooms.clients.Note(c.session, c.id, c);
  bool continuation = FetchContinuation(c.method);
  if (continuation) {
    for (std::string_view k : {"requestId", "interceptionId"}) {
      std::string request = c.Str(k);
      if (request.empty()) continue;
      // A continuation records the pause number of the request it continues, 0 when it was never
      // handed, so Settled can release that pause once the answer comes back without error.
      rooms.calls.NoteContinue(key, rooms.net.Handed(RequestKey{c.session, request}));
    }
  }
  if (!InTable(kNavigationCommands, c.method) && !continuation) {
    if (std::shared_ptr<NavGuard> nav = rooms.navs.OfPageSession(c.session)) {
      // Other commands on a page session record the guard's commit count and history lock as they
      // were at admission.
      rooms.calls.NoteCommit(key, CommitMark{nav, nav->commits, nav->historyLocked});
    }
  }
  rooms.worlds.NoteCast(c.session, c.method);
  if (c.method == "Target.attachToTarget") {
    if (std::string target = c.Str("targetId"); !target.empty()) {
      rooms.calls.NoteAttach(key, target);
    }
  }
  rooms.debugger.Note(c.session, c.id, c);
  // The bytes follow Command::Bytes: raw when faithful, otherwise rebuilt.
  return c.Bytes();
}

}  // namespace zelk::caps::cdp
