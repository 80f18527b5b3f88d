/*
 * Encodes and decodes the control socket's JSON lines (status, request and reply) and keeps one
 * process's own status in Holder for the serving side. Each decoder first parses the text into an
 * object, then reads members case-insensitively through json::Fields. Read failures are checked
 * once, after every member has been read, and turned into a single error. Holder guards its Status
 * with a mutex: Update refreshes `since` whenever the state changes, and Snapshot adds screen, ops
 * and peers from registered callbacks. Answer, AnswerWithin and Handle register op handlers, which
 * Lookup resolves into a Route.
 */
#include "ctl/ctl.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"

namespace zelk::ctl {
namespace {

// Requests and replies are single lines of at most 1 MiB; nothing nests deep.
constexpr json::ParseOptions kParse{.maxDepth = 32, .maxBytes = 1 << 20, .allowDuplicateKeys = true};

// Writes all five members even when false or empty; EncodeStatus nests the result under "screen".
json::ObjectWriter EncodeScreen(const ScreenStatus& s) {
  json::ObjectWriter w;
  w.Field("v", s.v);
  w.Field("available", s.available);
  w.Field("providerAuthenticated", s.providerAuthenticated);
  w.Field("granted", s.granted);
  w.Field("reason", s.reason);
  return w;
}

// A JSON null passes the check as well as an object, so the text "null" decodes to a value with
// its defaults rather than an error. Any other kind fails with a message naming that kind.
base::Result<json::Value> ParseObject(std::string_view text) {
  auto v = json::ParseValue(text, kParse);
  if (!v.ok()) return v.error();
  if (!v->IsObject() && !v->IsNull()) {
    return base::Errorf("cannot read a JSON {} as an object", json::KindName(v->kind()));
  }
  return std::move(*v);
}

// Reads a time member; a missing or null member leaves `out` as it was.
void ReadTime(json::Fields& f, const json::Value& obj, std::string_view key, std::optional<Time>& out,
              base::Error& err) {
  // An empty string is treated like a missing member. An earlier time error also skips parsing, so
  // the first bad time is the one reported.
  std::string text;
  f.String(obj, key, text);
  if (text.empty() || err) return;
  auto t = base::ParseRFC3339(text);
  // The error goes into the shared `err` instead of being returned, so DecodeStatus keeps reading
  // the remaining members and reports it at the end.
  if (!t.ok()) {
    err = t.error();
    return;
  }
  out = *t;
}

}  // namespace

std::string EncodeStatus(const Status& s) {
  json::ObjectWriter w;
  if (s.screen) w.Field("screen", EncodeScreen(*s.screen));
  w.Field("v", s.v);
  w.Field("pid", s.pid);
  w.Field("mode", s.mode);
  w.Field("version", s.version);
  // started and since are always written; retryAt and lastLinked only when set.
  w.Field("started", base::FormatRFC3339Nano(s.started));
  // FieldOmitEmpty drops a member whose value is empty, so these keys may be absent from a status
  // line.
  w.FieldOmitEmpty("wendle", s.wendle);
  w.FieldOmitEmpty("origin", s.origin);
  w.FieldOmitEmpty("hub", s.hub);
  w.FieldOmitEmpty("device", s.device);
  w.Field("state", s.state);
  w.Field("since", base::FormatRFC3339Nano(s.since));
  w.FieldOmitEmpty("attempt", s.attempt);
  if (s.retryAt) w.Field("retryAt", base::FormatRFC3339Nano(*s.retryAt));
  w.FieldOmitEmpty("code", s.code);
  w.FieldOmitEmpty("error", s.error);
  // offers is always written, even when empty, unlike ops and peers.
  w.Field("offers", s.offers);
  w.FieldOmitEmpty("ops", s.ops);
  w.FieldOmitEmpty("peers", s.peers);
  w.Field("dials", s.dials);
  w.Field("links", s.links);
  if (s.lastLinked) w.Field("lastLinked", base::FormatRFC3339Nano(*s.lastLinked));
  return w.Text();
}

std::string EncodeRequest(const Request& r) {
  json::ObjectWriter w;
  w.Field("v", r.v);
  w.Field("op", r.op);
  w.FieldOmitEmpty("fingerprint", r.fingerprint);
  w.FieldOmitEmpty("leaseId", r.leaseId);
  return w.Text();
}

base::Result<Status> DecodeStatus(std::string_view text) {
  auto root = ParseObject(text);
  if (!root.ok()) return root.error();
  json::Fields f({.foldCase = true});
  Status s;
  // Set explicitly, so a status with no "v" decodes as 0; QueryVia rejects any version but 1.
  s.v = 0;
  base::Error timeErr;
  // screen is filled only when the member is an object; otherwise it stays unset.
  if (const json::Value* scr = f.Object(*root, "screen")) {
    ScreenStatus sc;
    f.Int64(*scr, "v", sc.v);
    f.Bool(*scr, "available", sc.available);
    f.Bool(*scr, "providerAuthenticated", sc.providerAuthenticated);
    f.Bool(*scr, "granted", sc.granted);
    f.String(*scr, "reason", sc.reason);
    s.screen = sc;
  }
  f.Int64(*root, "v", s.v);
  f.Int64(*root, "pid", s.pid);
  f.String(*root, "mode", s.mode);
  f.String(*root, "version", s.version);
  // Locals bridge ReadTime's optional out-parameter to the plain Time members, and an absent
  // member leaves the Status default in place.
  std::optional<Time> started, since;
  ReadTime(f, *root, "started", started, timeErr);
  f.String(*root, "wendle", s.wendle);
  f.String(*root, "origin", s.origin);
  f.String(*root, "hub", s.hub);
  f.String(*root, "device", s.device);
  f.String(*root, "state", s.state);
  ReadTime(f, *root, "since", since, timeErr);
  f.Int64(*root, "attempt", s.attempt);
  ReadTime(f, *root, "retryAt", s.retryAt, timeErr);
  f.String(*root, "code", s.code);
  f.String(*root, "error", s.error);
  // Read into optionals so that a missing list keeps Status's default instead of becoming empty.
  std::optional<std::vector<std::string>> offers, ops, peers;
  f.StringList(*root, "offers", offers);
  f.StringList(*root, "ops", ops);
  f.StringList(*root, "peers", peers);
  f.Int64(*root, "dials", s.dials);
  f.Int64(*root, "links", s.links);
  ReadTime(f, *root, "lastLinked", s.lastLinked, timeErr);
  // Field errors are reported before a time error when both occur.
  if (!f.ok()) return base::Error::New(f.Text());
  if (timeErr) return timeErr;
  if (started) s.started = *started;
  if (since) s.since = *since;
  if (offers) s.offers = std::move(*offers);
  if (ops) s.ops = std::move(*ops);
  if (peers) s.peers = std::move(*peers);
  return s;
}

base::Result<Request> DecodeRequest(std::string_view text) {
  auto root = ParseObject(text);
  if (!root.ok()) return root.error();
  json::Fields f({.foldCase = true});
  Request r;
  f.Int64(*root, "v", r.v);
  f.String(*root, "op", r.op);
  f.String(*root, "fingerprint", r.fingerprint);
  f.String(*root, "leaseId", r.leaseId);
  if (!f.ok()) return base::Error::New(f.Text());
  return r;
}

base::Result<Reply> DecodeReply(std::string_view text) {
  auto root = ParseObject(text);
  if (!root.ok()) return root.error();
  json::Fields f({.foldCase = true});
  Reply r;
  f.Int64(*root, "v", r.v);
  f.Bool(*root, "ok", r.ok);
  f.String(*root, "error", r.error);
  f.Bool(*root, "closed", r.closed);
  if (!f.ok()) return base::Error::New(f.Text());
  return r;
}

// A new holder reports version 1, this process's pid, and the state "waiting", with started and
// since both set to the same clock reading.
Holder::Holder(std::string mode, std::string version, std::shared_ptr<loop::Clock> clock) : clock_(std::move(clock)) {
  Time t = Now();
  s_.v = 1;
  s_.pid = ::getpid();
  s_.mode = std::move(mode);
  s_.version = std::move(version);
  s_.started = t;
  s_.since = t;
  s_.state = "waiting";
}

// Every timestamp the Holder sets comes from the clock given at construction.
Time Holder::Now() const { return loop::Wall(clock_); }

// The change runs while mu_ is held. since moves only when the state text differs, so
// SetState("waiting") on a waiting holder keeps the old since.
void Holder::Update(const std::function<void(Status&)>& change) {
  base::MutexLock lock(mu_);
  std::string before = s_.state;
  change(s_);
  if (s_.state != before) s_.since = Now();
}

void Holder::SetState(std::string state) {
  Update([&](Status& s) { s.state = std::move(state); });
}

// Returns a copy. The screen and peers callbacks run under mu_. ops always starts with "status",
// followed by the ops registered through Handle, Answer or AnswerWithin, in kOpOrder's order; a
// registered op missing from kOpOrder is not listed.
Status Holder::Snapshot() {
  base::MutexLock lock(mu_);
  Status out = s_;
  if (screen_) out.screen = screen_();
  out.ops = {"status"};
  for (std::string_view name : kOpOrder) {
    if (name == "status") continue;
    if (ops_.contains(name) || calls_.contains(name)) out.ops.emplace_back(name);
  }
  if (peers_) out.peers = peers_();
  return out;
}

void Holder::Peers(PeersFunc f) {
  base::MutexLock lock(mu_);
  peers_ = std::move(f);
}

void Holder::Screen(ScreenFunc f) {
  base::MutexLock lock(mu_);
  screen_ = std::move(f);
}

// Erasing from slow_ means that registering again without a deadline drops an earlier AnswerWithin
// deadline.
void Holder::Answer(std::string op, AnswerFunc f) {
  base::MutexLock lock(mu_);
  slow_.erase(op);
  calls_[std::move(op)] = std::move(f);
}

void Holder::AnswerWithin(std::string op, std::chrono::nanoseconds deadline, AnswerFunc f) {
  base::MutexLock lock(mu_);
  slow_[op] = deadline;
  calls_[std::move(op)] = std::move(f);
}

void Holder::Handle(std::string op, HandleFunc f) {
  base::MutexLock lock(mu_);
  ops_[std::move(op)] = std::move(f);
}

// "status" is resolved without the lock and cannot be overridden. An op registered both ways is
// routed to its answer, because calls_ is searched before ops_. An unknown op returns the Route
// with the kind it is default-constructed with.
Holder::Route Holder::Lookup(const std::string& op) {
  Route r;
  if (op == "status") {
    r.kind = Route::kStatus;
    return r;
  }
  base::MutexLock lock(mu_);
  if (auto it = calls_.find(op); it != calls_.end()) {
    r.kind = Route::kAnswered;
    r.answer = it->second;
    if (auto d = slow_.find(op); d != slow_.end()) r.deadline = d->second;
  } else if (auto h = ops_.find(op); h != ops_.end()) {
    r.kind = Route::kHandled;
    r.handle = h->second;
  }
  return r;
}

}  // namespace zelk::ctl
