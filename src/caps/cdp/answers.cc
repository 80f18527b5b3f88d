// Held response-body answers and stream handles. A body answer reaches the
// page only for a request the guard has seen far enough and not marked as
// protected; one that comes too early waits for the request's events for
// at most the relay's 2 s expiry. IO.read works only on the stream handles
// the guard saw handed to the page.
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

std::optional<json::Value> ResultObject(const Message& m) {
  if (m.result.empty()) return std::nullopt;
  base::Result<json::Value> v = json::ParseValue(m.result);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

void Guard::NoteBodyCallLocked(const Command& c) {
  for (const BodyMethod& b : kBodyMethods) {
    if (b.method == c.method) {
      misc_.bodyCalls[CallKey{c.session, c.id}] = BodyCall{{c.session, c.Str(b.param)}, b.level, b.stream};
      return;
    }
  }
}

BrowserVerdict Guard::BodyAnswerLocked(const CallKey& key, const Message& m, std::string data, const BodyCall& call) {
  if (!m.error.empty()) {
    BrowserVerdict v;
    v.forward = std::move(data);
    return v;
  }
  if (call.request.request.empty() || net_.Marked(call.request.session, call.request.request)) {
    return RefuseAnswerLocked(key, m, kFromWendle, call);
  }
  if (auto seen = ev_.seen.find(call.request); seen != ev_.seen.end() && seen->second >= call.level) {
    return AllowAnswerLocked(call, m, std::move(data));
  }
  // An answer already held under this key (the page reused the id while it
  // waited) keeps its place: the new one must not overwrite it and lose
  // its reservation.
  if (ev_.heldAnswers.count(key) != 0) return RefuseAnswerLocked(key, m, kUnseen, call);
  if (ev_.heldAnswers.size() >= kMaxHeldAnswers) {
    Logf("cdp: too many answers wait for their request; refusing one");
    return RefuseAnswerLocked(key, m, kUnseen, call);
  }
  HeldAnswer held{std::nullopt, call, m, std::move(data)};
  auto [reservation, ok] = HoldReservationLocked(HeldMessageBytes(held.m, held.data));
  // A refused budget has already ended the relay; the answer goes nowhere.
  if (!ok) return {};
  held.reservation = std::move(reservation);
  ev_.heldAnswers.emplace(key, std::move(held));
  BrowserVerdict v;
  v.answers.push_back(key);
  return v;
}

BrowserVerdict Guard::AllowAnswerLocked(const BodyCall& call, const Message& m, std::string data) {
  if (call.stream) {
    if (std::optional<json::Value> result = ResultObject(m)) RecordStreamsLocked(*result);
  }
  BrowserVerdict v;
  v.forward = std::move(data);
  return v;
}

BrowserVerdict Guard::RefuseAnswerLocked(const CallKey& key, const Message& m, std::string_view reason,
                                         const BodyCall& call) {
  Logf(fmt::format("cdp: refused the answer to a body request: {}", reason));
  BrowserVerdict v;
  v.forward = Refusal(key.id, key.session, reason);
  v.send = CloseStreamLocked(call, m);
  return v;
}

std::vector<std::string> Guard::CloseStreamLocked(const BodyCall& call, const Message& m) {
  if (!call.stream || !m.error.empty()) return {};
  std::optional<json::Value> result = ResultObject(m);
  std::string handle = result ? Text(result->Find("stream")) : std::string();
  if (handle.empty()) return {};
  json::Value params = json::Value::Object();
  params.Set("handle", json::Value::String(handle));
  return {NewCallLocked(m.sessionId, "IO.close", std::move(params), false).bytes};
}

Guard::ReleasedAnswers Guard::ReleaseAnswersLocked(const std::string& session, const std::string& request) {
  ReleasedAnswers out;
  if (ev_.heldAnswers.empty()) return out;
  const RequestKey req{session, request};
  std::vector<CallKey> keys;
  for (const auto& [key, held] : ev_.heldAnswers) {
    if (held.call.request == req) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end(), [](const CallKey& a, const CallKey& b) { return a.id < b.id; });
  const bool marked = net_.Marked(session, request);
  auto seen = ev_.seen.find(req);
  const int level = seen == ev_.seen.end() ? 0 : seen->second;
  for (const CallKey& key : keys) {
    auto it = ev_.heldAnswers.find(key);
    HeldAnswer& held = it->second;
    if (!marked && level < held.call.level) continue;
    BrowserVerdict v = marked ? RefuseAnswerLocked(key, held.m, kFromWendle, held.call)
                              : AllowAnswerLocked(held.call, held.m, std::move(held.data));
    if (held.reservation) core_.GiveBackLater(std::move(*held.reservation));
    ev_.heldAnswers.erase(it);
    if (!v.forward.empty()) out.page.push_back(std::move(v.forward));
    for (std::string& c : v.send) out.send.push_back(std::move(c));
  }
  return out;
}

Expiry Guard::ExpireAnswer(const std::string& session, std::int64_t id) {
  std::lock_guard lock(mu_);
  Expiry e;
  const CallKey key{session, id};
  auto it = ev_.heldAnswers.find(key);
  if (it == ev_.heldAnswers.end()) return e;
  HeldAnswer held = std::move(it->second);
  ev_.heldAnswers.erase(it);
  BrowserVerdict v = RefuseAnswerLocked(key, held.m, kUnseen, held.call);
  e.releases = core_.TakeReleases();
  if (held.reservation) e.releases.push_back(std::move(*held.reservation));
  e.send = std::move(v.send);
  if (!SessionRefusedLocked(session)) e.page.push_back(std::move(v.forward));
  return e;
}

void Guard::ForgetAnswersLocked(const std::string& session) {
  for (auto it = ev_.heldAnswers.lower_bound(CallKey{session, std::numeric_limits<std::int64_t>::min()});
       it != ev_.heldAnswers.end() && it->first.session == session;) {
    GiveBackHeld(it->second.reservation);
    it = ev_.heldAnswers.erase(it);
  }
}

void Guard::RecordStreamsLocked(const json::Value& result) {
  if (!result.IsObject()) return;
  AddStreamLocked(Text(result.Find("stream")));
  if (const json::Value* resource = result.Find("resource"); resource != nullptr && resource->IsObject()) {
    AddStreamLocked(Text(resource->Find("stream")));
  }
  if (std::string uuid = Text(result.Find("uuid")); !uuid.empty()) AddStreamLocked("blob:" + uuid);
}

void Guard::AddStreamLocked(const std::string& handle) {
  if (handle.empty() || !ev_.streams.insert(handle).second) return;
  ev_.streamOrder.push_back(handle);
  while (ev_.streamOrder.size() > kMaxStreams) {
    ev_.streams.erase(ev_.streamOrder.front());
    ev_.streamOrder.pop_front();
  }
}

std::string Guard::StreamRuleLocked(const Command& c) const {
  return ev_.streams.count(c.Str("handle")) != 0 ? std::string()
                                                 : "zelk didn't hand out this stream, so it could be wendle's";
}

std::string Guard::ReplayRuleLocked(const Command& c) const {
  std::string request = c.Str("requestId");
  if (request.empty() || net_.Marked(c.session, request)) return std::string(kFromWendle);
  if (auto seen = ev_.seen.find(RequestKey{c.session, request}); seen != ev_.seen.end() && seen->second >= 1) {
    return "Network.replayXHR follows redirects inside the browser, so it could send a request to wendle's pages "
           "or the vault";
  }
  return std::string(kUnseen);
}

}  // namespace zelk::caps::cdp
