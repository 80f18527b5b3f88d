/*
 * Shared helpers of the DevTools guard: page commands are parsed into a Command that remembers
 * whether its raw bytes may go to the browser as they came or must be re-encoded, and why the
 * browser could not read them. Browser messages are decoded into a Message whose params, result
 * and error stay raw slices of the source, filtered through WithParams and re-encoded with
 * EncodeMessage only when a filter rewrote them. Refusals, verdict builders, reservation
 * give-back, navigation-guard settling and the environment bounds sit alongside them.
 */
#include "caps/cdp/guard_types.h"

#include <fmt/format.h>

#include "base/text.h"
#include "caps/cdp/json_util.h"
#include "json/number.h"
#include "json/parse.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace zelk::caps::cdp {
namespace {

// Every message built by Refusal starts with this prefix, ahead of the reason.
constexpr std::string_view kRefusedPrefix = "zelk: refused: ";

constexpr std::string_view kBrowserNumber =
    "the browser can't read a number this large, so it would never answer the command";
constexpr std::string_view kBrowserDepth =
    "the command is nested deeper than the browser reads, so it would never answer it";

// An absent member, a null one and a non-text one all read as "".
std::string TextOf(const json::Value* v) { return v != nullptr && v->IsString() ? v->GetString() : std::string(); }

// True when the browser reads the page's bytes exactly as we parsed them:
// valid UTF-8 and no escaped surrogate (our parser turns a lone one into
// U+FFFD; the browser might not). Anything else is re-encoded from what we
// judged.
bool Faithful(std::string_view raw) {
  // Each step either rejects the bytes or advances past one UTF-8 rune or one two-byte escape.
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = json::ValidRuneLength(raw.substr(i));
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
  // The walk uses an explicit stack, so deep input cannot exhaust the call stack; the root counts
  // as depth 1, and the first problem popped is the one reported.
  std::vector<std::pair<const json::Value*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (v->IsNumber() && !json::ParseFloat64(v->NumberText())) return std::string(kBrowserNumber);
    if (!v->IsObject() && !v->IsArray()) continue;
    // Only objects and arrays are measured against kBrowserMaxDepth; a number or text one level
    // deeper passes.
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
  // Example: {"id":3,"params":{"a":[1,2]}} becomes {"id":3,"params":null}; the opening brace at
  // depth 2 writes "null", everything deeper writes nothing, and only the closing bracket that
  // returns to depth 0 is copied.
  std::string out;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char ch = bytes[i];
    // Decided before this character changes the depth, so the brackets themselves are handled by
    // the branches below.
    const bool keep = depth <= 1;
    // A backslash skips two bytes, so an escaped quote does not end the text; a text that never
    // ends gives "".
    if (ch == '"') {
      std::size_t end = i + 1;
      while (end < bytes.size() && bytes[end] != '"') end += bytes[end] == '\\' ? 2 : 1;
      if (end >= bytes.size()) return {};
      if (keep) out.append(bytes.substr(i, end - i + 1));
      i = end;
    } else if (ch == '{' || ch == '[') {
      if (++depth == 1) out += ch;
      if (depth == 2) out += "null";
    } else if (ch == '}' || ch == ']') {
      // A closing bracket with nothing open gives "", which the loose parse rejects.
      if (depth == 0) return {};
      if (depth-- == 1) out += ch;
    } else if (keep) {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// Exact, case-sensitive matches; any method not named here is kOther.
CallKind KindOf(std::string_view m) {
  if (m == "Target.getTargets") return CallKind::kGetTargets;
  if (m == "Target.getTargetInfo") return CallKind::kGetTargetInfo;
  if (m == "Page.getCookies" || m == "Network.getCookies" || m == "Storage.getCookies" ||
      m == "Network.getAllCookies") {
    return CallKind::kCookieRead;
  }
  if (m == "Target.attachToBrowserTarget") return CallKind::kAttachToBrowserTarget;
  if (m == "Target.createBrowserContext") return CallKind::kCreateBrowserContext;
  if (m == "Target.createTarget") return CallKind::kCreateTarget;
  if (m == "Target.attachToTarget") return CallKind::kAttachToTarget;
  if (m == "IO.resolveBlob" || m == "Page.printToPDF") return CallKind::kStreamProducer;
  if (m == "Page.captureScreenshot" || m == "LayerTree.replaySnapshot" || m == "LayerTree.profileSnapshot" ||
      m == "LayerTree.snapshotCommandLog" || m == "HeadlessExperimental.beginFrame") {
    return CallKind::kRendering;
  }
  if (m == "Page.getNavigationHistory") return CallKind::kHistory;
  return CallKind::kOther;
}

// --- Page commands -------------------------------------------------------------

ParsedCommand ParseCommand(std::string_view bytes) {
  ParsedCommand out;
  base::Result<json::Value> doc = json::ParseValue(bytes);
  if (!doc.ok()) {
    // A member named twice could be read two ways, and what is malformed or
    // nested too deeply below the top cannot be read at all, so it is no
    // command; its id, when the top level has one, still gets the page an
    // answer.
    base::Result<json::Value> loose = json::ParseValue(TopLevelOnly(bytes), {.allowDuplicateKeys = true});
    // The loose parse allows a member named twice; only a numeric "id" in a top-level object
    // yields an id.
    if (loose.ok() && loose->IsObject()) {
      if (const json::Value* id = loose->Find("id"); id != nullptr && id->IsNumber()) out.id = id->Int64();
    }
    return out;
  }
  // A message that parses but is no object has neither id nor command.
  if (!doc->IsObject()) return out;
  const json::Value& root = *doc;
  const json::Value* id = root.Find("id");
  if (id == nullptr || !id->IsNumber()) return out;
  out.id = id->Int64();
  if (!out.id) return out;
  const json::Value* method = root.Find("method");
  // From here each early return keeps the id, so the caller can still answer a malformed command.
  if (method == nullptr || !method->IsString() || method->GetString().empty()) return out;
  const json::Value* session = root.Find("sessionId");
  // Unlike DecodeMessage, a null sessionId is not accepted here.
  if (session != nullptr && !session->IsString()) return out;
  const json::Value* params = root.Find("params");
  // A null params is taken as absent, so Param finds nothing in it.
  if (params != nullptr && !params->IsNull() && !params->IsObject()) return out;
  Command c;
  c.id = *out.id;
  c.method = method->GetString();
  if (session != nullptr) c.session = session->GetString();
  if (params != nullptr && params->IsObject()) c.params = *params;
  c.raw = std::string(bytes);
  // Both checks run once, on the page's exact bytes, so Bytes and the caller's readability test
  // need no second pass.
  c.rawFaithful = Faithful(bytes);
  c.unreadable = BrowserUnreadable(root);
  out.command = std::move(c);
  return out;
}

std::string Command::Bytes() const {
  // Re-encoding goes through cdp::Encode, which sorts keys: id, method, params, sessionId, the
  // last left out for the browser-level connection.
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

// --- Target types --------------------------------------------------------------

bool PageTargetType(std::string_view t) {
  // Target types that hold a document; SharedWorkerType below is the subset of worker types that
  // excludes the dedicated "worker".
  return t == "page" || t == "iframe" || t == "background_page" || t == "webview";
}
bool WorkerTargetType(std::string_view t) { return t == "worker" || t == "shared_worker" || t == "service_worker"; }
bool SharedWorkerType(std::string_view t) { return t == "shared_worker" || t == "service_worker"; }

// Sorted keys give one spelling for equal values; HTML characters are written as they are, not
// escaped.
std::string Encode(const json::Value& v) { return json::Encode(v, {.html = json::Html::kKeep, .sortKeys = true}); }

// With sorted keys the refusal reads
// {"error":{"code":-32000,"message":...},"id":..,"sessionId":..}, the session only when non-empty.
std::string Refusal(std::int64_t id, std::string_view session, std::string_view reason) {
  json::Value err = json::Value::Object();
  err.Set("code", json::Value::Int(-32000));
  err.Set("message", json::Value::String(std::string(kRefusedPrefix) + std::string(reason)));
  json::Value v = json::Value::Object();
  v.Set("error", std::move(err));
  v.Set("id", json::Value::Int(id));
  if (!session.empty()) v.Set("sessionId", json::Value::String(std::string(session)));
  return cdp::Encode(v);
}

// Cleared afterwards, so calling again on the same list releases nothing twice.
void ReleaseReservations(std::vector<Reservation>& list) {
  for (Reservation& r : list) {
    if (r.release) r.release();
  }
  list.clear();
}

// Adding a member already present changes nothing and does not renew it, so eviction follows first
// insertion: with bound 2, adding a, b, c forgets a.
void BoundedSet::Add(const std::string& v) {
  if (!set_.insert(v).second) return;
  order_.push_back(v);
  while (order_.size() > bound_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

// Capacities, not sizes, since allocated but unused bytes are held as well.
std::size_t HeldMessageBytes(const Message& m, const std::string& data) {
  return data.capacity() + m.params.capacity() + m.result.capacity() + m.error.capacity() + m.method.capacity() +
         m.sessionId.capacity();
}

void GiveBackHeld(std::optional<Reservation>& r) {
  // The release function is taken out before it runs, so a later call finds nothing to release.
  if (r && r->release) std::exchange(r->release, nullptr)();
  r.reset();
}

BrowserVerdict Forward(std::string_view raw) {
  BrowserVerdict v;
  v.forward = std::string(raw);
  return v;
}

BrowserVerdict Drop(std::vector<std::string> send) {
  BrowserVerdict v;
  v.send = std::move(send);
  return v;
}

// Fails for non-object JSON, a non-number id, or a method or sessionId that is neither text nor
// null.
std::optional<Message> DecodeMessage(std::string_view raw, json::Value* read) {
  // The tree alone: the raw members below are cut from `raw` itself, so the
  // message is not copied first.
  base::Result<json::Value> doc = json::ParseValue(raw);
  if (!doc.ok() || !doc->IsObject()) return std::nullopt;
  const json::Value& root = *doc;
  Message m;
  // A null id counts as absent, as a null method or session reads as "".
  if (const json::Value* id = root.Find("id"); id != nullptr && !id->IsNull()) {
    if (!id->IsNumber()) return std::nullopt;
    m.id = id->Int64();
    if (!m.id) return std::nullopt;
  }
  const json::Value* method = root.Find("method");
  if (method != nullptr && !method->IsNull() && !method->IsString()) return std::nullopt;
  m.method = TextOf(method);
  const json::Value* session = root.Find("sessionId");
  if (session != nullptr && !session->IsNull() && !session->IsString()) return std::nullopt;
  m.sessionId = TextOf(session);
  auto raw_of = [&](std::string_view key) {
    const json::Value* v = root.Find(key);
    // A null member, or one whose recorded source span lies outside raw, yields "", the same as an
    // absent one, so EncodeMessage leaves it out.
    if (v == nullptr || v->IsNull() || v->SourceEnd() > raw.size() || v->SourceBegin() > v->SourceEnd()) {
      return std::string();
    }
    return std::string(raw.substr(v->SourceBegin(), v->SourceEnd() - v->SourceBegin()));
  };
  m.params = raw_of("params");
  m.result = raw_of("result");
  m.error = raw_of("error");
  // The tree is handed over only on success; on failure `*read` is untouched.
  if (read != nullptr) *read = std::move(*doc);
  return m;
}

// Members are written in a fixed order, not sorted, and params, result and error are inserted
// verbatim as raw JSON.
std::string EncodeMessage(const Message& m) {
  std::string out = "{";
  auto add = [&](std::string_view key, std::string_view value) {
    // out holds just "{" until the first member, so every member but the first is preceded by a
    // comma.
    if (out.size() > 1) out.push_back(',');
    out += fmt::format("\"{}\":{}", key, value);
  };
  if (m.id) add("id", std::to_string(*m.id));
  if (!m.method.empty()) add("method", cdp::Encode(json::Value::String(m.method)));
  if (!m.sessionId.empty()) add("sessionId", cdp::Encode(json::Value::String(m.sessionId)));
  if (!m.params.empty()) add("params", m.params);
  if (!m.result.empty()) add("result", m.result);
  if (!m.error.empty()) add("error", m.error);
  out.push_back('}');
  return out;
}

BrowserVerdict WithParams(const Message& m, std::string_view raw, const ParamsFilter& filter) {
  // Params that do not decode as an object pass the message on unfiltered.
  std::optional<json::Value> params = internal::DecodeObject(m.params);
  if (!params) return Forward(raw);
  ParamsVerdict f = filter(*params);
  BrowserVerdict v;
  // The filter's commands are sent even when it drops the event.
  v.send = std::move(f.send);
  if (!f.keep) return v;
  // Only params are re-encoded; method, session and the other raw members are written back as
  // decoded, in EncodeMessage's order.
  if (f.changed) {
    Message out = m;
    out.params = cdp::Encode(*params);
    v.forward = EncodeMessage(out);
  } else {
    v.forward = std::string(raw);
  }
  return v;
}

// --- Navigation guards ----------------------------------------------------------

void Confirmation::Settle(bool f) {
  // The first settle wins; closing the signal wakes whoever waits on it.
  if (done) return;
  done = true;
  failed = f;
  if (ready) ready->Close();
}

void NavGuard::Settle(bool f) {
  // A failure reaches the confirmation even when the guard settled earlier; the guard's reason is
  // copied only if the confirmation is unsettled and has none, and an already settled confirmation
  // ignores the call.
  if (f && confirmation) {
    if (!confirmation->done && confirmation->reason.empty()) confirmation->reason = reason;
    confirmation->Settle(true);
  }
  if (done) return;
  done = true;
  failed = f;
  if (ready) ready->Close();
}

std::string NavGuard::Refusal(bool* waiting) const {
  auto with = [](std::string_view why) {
    return why.empty() ? std::string(kNotGuarded) : fmt::format("{}: {}", kNotGuarded, why);
  };
  if (waiting != nullptr) *waiting = false;
  // A pending or failed confirmation refuses even when the guard itself is done and sound; a
  // pending one without a reason gives the bare kNotGuarded with `*waiting` false.
  if (confirmation && (!confirmation->done || confirmation->failed)) return with(confirmation->reason);
  if (done && !failed) return {};
  if (failed) return with(reason);
  // Only reached while the guard itself has not settled.
  if (waiting != nullptr) *waiting = true;
  return std::string(kNotGuarded);
}

void NavGuard::OpenFramesGate() {
  // Closing releases the held commands; resetting and zeroing the count let a later re-read start
  // a fresh gate.
  if (framesGate) framesGate->Close();
  framesGate.reset();
  framesReads = 0;
}

// --- Bounds from the environment -------------------------------------------------

std::chrono::milliseconds EnvDuration(const char* name, std::chrono::milliseconds fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view text(raw);
  // The same six white-space characters that std::isspace accepts in the "C" locale.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  base::Result<std::chrono::nanoseconds> ns = base::ParseDuration(text);
  // An unparsable, zero or negative value leaves the default.
  if (!ns.ok() || ns->count() <= 0) return fallback;
  // Below a millisecond the bound would read as zero, which stands for "not
  // set"; the shortest bound is one millisecond.
  auto ms = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*ns));
  // Example: "500us" truncates to 0ms and is raised to 1ms; "1h" with a fallback of 30s gives 30s,
  // since the environment may only lower a bound.
  return std::min(ms, fallback);
}

Bounds BoundsFromEnv() {
  Bounds b;
  // Each bound falls back on its own; a bad idle value leaves limit unaffected.
  b.idle = EnvDuration("ZELK_CDP_GUARD_IDLE", b.idle);
  b.limit = EnvDuration("ZELK_CDP_GUARD_LIMIT", b.limit);
  return b;
}

std::string BoundsExpired(const Bounds& b, std::chrono::steady_clock::time_point start,
                          std::chrono::steady_clock::time_point progress, std::chrono::nanoseconds awayAt,
                          std::chrono::steady_clock::time_point now, std::chrono::nanoseconds away) {
  // The hard limit counts from start, however recent the last progress.
  if (now - start >= b.limit) return "its guard wasn't ready in " + base::FormatDuration(b.limit);
  // A progress mark before start, such as a default time point, does not count.
  std::chrono::steady_clock::time_point last = progress > start ? progress : start;
  // Time the relay itself spent not reading the browser is not the
  // target's silence.
  auto idle = (now - last) - (away - awayAt);
  // Example: last progress 10s ago, with the read clock advanced 4s since awayAt, gives 6s of
  // idleness.
  if (idle >= b.idle) return "its guard made no progress in " + base::FormatDuration(b.idle);
  return {};
}

std::int64_t DebuggerBudgetFromEnv() {
  constexpr std::int64_t kMax = kDebuggerBudget;
  const char* text = std::getenv("ZELK_CDP_DEBUGGER_BYTES");
  if (text == nullptr) return kMax;
  std::string_view trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  std::optional<std::int64_t> n = json::ParseInt64(trimmed);
  // Anything not a whole number from 1 to kDebuggerBudget falls back to the maximum, so the
  // variable can only lower the budget.
  if (!n || *n < 1 || *n > kMax) return kMax;
  return *n;
}

}  // namespace zelk::caps::cdp
