/*
 * Decides what reaches the page when the browser answers a call that reads a request body.
 * NoteCall records each outgoing call whose method appears in kBodyMethods, together with the
 * request it names, the level it needs and whether it yields a stream. Answer judges the reply
 * against that record: browser errors pass, a marked or unnamed request is refused, a request at a
 * high enough level passes, and any other answer is held with a byte reservation until Release or
 * Expire settles it. Refusals close the stream the answer opened, and allowed stream answers
 * record handles that StreamRule later checks.
 */
#include "caps/cdp/answers.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "caps/cdp/guard.h"
#include "caps/cdp/guard_tables.h"
#include "caps/cdp/json_util.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
namespace {

using internal::Text;

constexpr std::string_view kFromWendle = "the response came from wendle's origin";
constexpr std::string_view kUnseen = "zelk hasn't seen this request, so it could be wendle's";

// An empty, unparsable or non-object result gives nullopt, so callers treat it as having no stream
// fields.
std::optional<json::Value> ResultObject(const Message& m) {
  if (m.result.empty()) return std::nullopt;
  base::Result<json::Value> v = json::ParseValue(m.result);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// The first matching table entry wins; a later call with the same session and id overwrites the
// earlier record.
void Bodies::NoteCall(const Command& c) {
  for (const BodyMethod& b : kBodyMethods) {
    if (b.method == c.method) {
      calls_[CallKey{c.session, c.id}] = BodyCall{{c.session, c.Str(b.param)}, b.level, b.stream};
      return;
    }
  }
}

BrowserVerdict Bodies::Answer(const CallKey& key, const Message& m, std::string data, const BodyCall& call) {
  // Browser errors carry no body, so they pass before any check.
  if (!m.error.empty()) {
    BrowserVerdict v;
    v.forward = std::move(data);
    return v;
  }
  // An empty request id cannot be checked and is refused like a marked request.
  if (call.request.request.empty() || r_.net.Marked(call.request.session, call.request.request)) {
    return Refuse(key, m, kFromWendle, call);
  }
  if (r_.extras.Level(call.request) >= call.level) {
    return Allow(call, m, std::move(data));
  }
  // An answer already held under this key (the page reused the id while it
  // waited) keeps its place: the new one must not overwrite it and lose
  // its reservation.
  if (held_.count(key) != 0) return Refuse(key, m, kUnseen, call);
  if (held_.size() >= kMaxHeldAnswers) {
    r_.core.Log("cdp: too many answers wait for their request; refusing one");
    return Refuse(key, m, kUnseen, call);
  }
  Held held{std::nullopt, call, m, std::move(data)};
  auto [reservation, ok] = r_.core.Hold(HeldMessageBytes(held.m, held.data));
  // A refused budget has already ended the relay; the answer goes nowhere.
  if (!ok) return {};
  held.reservation = std::move(reservation);
  held_.emplace(key, std::move(held));
  BrowserVerdict v;
  // Nothing is forwarded yet; the key in `answers` tells the caller that this answer now waits.
  v.answers.push_back(key);
  return v;
}

BrowserVerdict Bodies::Allow(const BodyCall& call, const Message& m, std::string data) {
  // Only calls that yield a stream record handles, and only from an object result.
  if (call.stream) {
    if (std::optional<json::Value> result = ResultObject(m)) RecordStreams(*result);
  }
  BrowserVerdict v;
  v.forward = std::move(data);
  return v;
}

BrowserVerdict Bodies::Refuse(const CallKey& key, const Message& m, std::string_view reason, const BodyCall& call) {
  r_.core.Log(fmt::format("cdp: refused the answer to a body request: {}", reason));
  BrowserVerdict v;
  // The refusal goes to the page in place of the browser's answer, under the same id and session.
  v.forward = Refusal(key.id, key.session, reason);
  v.send = CloseStream(call, m);
  return v;
}

// Only the top-level result.stream is closed, through IO.close in the answer's own session; error
// answers and calls that yield no stream open nothing.
std::vector<std::string> Bodies::CloseStream(const BodyCall& call, const Message& m) {
  if (!call.stream || !m.error.empty()) return {};
  std::optional<json::Value> result = ResultObject(m);
  std::string handle = result ? Text(result->Find("stream")) : std::string();
  if (handle.empty()) return {};
  json::Value params = json::Value::Object();
  params.Set("handle", json::Value::String(handle));
  return {r_.calls.Send(m.sessionId, "IO.close", std::move(params))};
}

Bodies::Released Bodies::Release(const std::string& session, const std::string& request) {
  Released out;
  if (held_.empty()) return out;
  const RequestKey req{session, request};
  std::vector<CallKey> keys;
  for (const auto& [key, held] : held_) {
    if (held.call.request == req) keys.push_back(key);
  }
  // Answers are settled in id order, so the page receives them in the order it made the calls.
  std::sort(keys.begin(), keys.end(), [](const CallKey& a, const CallKey& b) { return a.id < b.id; });
  const bool marked = r_.net.Marked(session, request);
  const int level = r_.extras.Level(req);
  for (const CallKey& key : keys) {
    auto it = held_.find(key);
    Held& held = it->second;
    // A mark settles every held answer as refused; without one, an answer waits until the level
    // reaches what its call needs.
    if (!marked && level < held.call.level) continue;
    BrowserVerdict v =
        marked ? Refuse(key, held.m, kFromWendle, held.call) : Allow(held.call, held.m, std::move(held.data));
    if (held.reservation) r_.core.GiveBackLater(std::move(*held.reservation));
    held_.erase(it);
    if (!v.forward.empty()) out.page.push_back(std::move(v.forward));
    for (std::string& c : v.send) out.send.push_back(std::move(c));
  }
  return out;
}

Expiry Bodies::Expire(const CallKey& key) {
  Expiry e;
  auto it = held_.find(key);
  if (it == held_.end()) return e;
  // The entry is moved out before the refusal is built, so nothing refers to the erased map slot.
  Held held = std::move(it->second);
  held_.erase(it);
  BrowserVerdict v = Refuse(key, held.m, kUnseen, held.call);
  // Here reservations go back to the caller directly, with any pending ones from TakeReleases,
  // rather than through GiveBackLater.
  e.releases = r_.core.TakeReleases();
  if (held.reservation) e.releases.push_back(std::move(*held.reservation));
  e.send = std::move(v.send);
  // IO.close is sent even when the session is refused; only the page's refusal is skipped.
  if (!r_.sessions.Refused(key.session)) e.page.push_back(std::move(v.forward));
  return e;
}

std::optional<BodyCall> Bodies::TakeCall(const CallKey& key) {
  auto it = calls_.find(key);
  if (it == calls_.end()) return std::nullopt;
  BodyCall call = std::move(it->second);
  calls_.erase(it);
  return call;
}

const BodyCall* Bodies::CallOf(const CallKey& key) const {
  auto it = calls_.find(key);
  return it == calls_.end() ? nullptr : &it->second;
}

// Only held answers and their reservations go; recorded calls stay.
void Bodies::DropAll() {
  for (auto& [key, held] : held_) GiveBackHeld(held.reservation);
  held_.clear();
}

void Bodies::ForgetSession(const std::string& session) {
  std::erase_if(calls_, [&session](const auto& e) { return e.first.session == session; });
  // lower_bound starts at the smallest possible id for the session, and the loop relies on CallKey
  // ordering by session first, so that session's held answers form one contiguous run.
  for (auto it = held_.lower_bound(CallKey{session, std::numeric_limits<std::int64_t>::min()});
       it != held_.end() && it->first.session == session;) {
    GiveBackHeld(it->second.reservation);
    it = held_.erase(it);
  }
}

// Three handle forms are recorded: result.stream, result.resource.stream and "blob:" followed by
// result.uuid.
void Bodies::RecordStreams(const json::Value& result) {
  if (!result.IsObject()) return;
  AddStream(Text(result.Find("stream")));
  if (const json::Value* resource = result.Find("resource"); resource != nullptr && resource->IsObject()) {
    AddStream(Text(resource->Find("stream")));
  }
  if (std::string uuid = Text(result.Find("uuid")); !uuid.empty()) AddStream("blob:" + uuid);
}

void Bodies::AddStream(const std::string& handle) {
  // Empty and duplicate handles are ignored; once more than kMaxStreams are stored, the oldest
  // added is dropped first.
  if (handle.empty() || !streams_.insert(handle).second) return;
  streamOrder_.push_back(handle);
  while (streamOrder_.size() > kMaxStreams) {
    streams_.erase(streamOrder_.front());
    streamOrder_.pop_front();
  }
}

std::string Bodies::StreamRule(const Command& c) const {
  // An empty string allows the command; any other text is the refusal reason.
  return streams_.count(c.Str("handle")) != 0 ? std::string()
                                              : "zelk didn't hand out this stream, so it could be wendle's";
}

std::string Bodies::ReplayRule(const Command& c) const {
  // Every branch returns text: an unnamed or marked request, a request at level 1 or above, and an
  // unseen one are each refused with their own reason.
  std::string request = c.Str("requestId");
  if (request.empty() || r_.net.Marked(c.session, request)) return std::string(kFromWendle);
  if (r_.extras.Level(RequestKey{c.session, request}) >= 1) {
    return "Network.replayXHR follows redirects inside the browser, so it could send a request to wendle's pages "
           "or the vault";
  }
  return std::string(kUnseen);
}

}  // namespace zelk::caps::cdp
