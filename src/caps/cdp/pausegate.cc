/*
 * Tracks which requests each target started from a hidden world, as the navigation guard's own
 * session reports their initiators, and cuts any page message naming such a request down to
 * origins, with bodies, cookie lists and header texts removed. It also holds page-session pause
 * events whose network request has no report yet. NavRequest files the report, evicts the oldest
 * reports past a bound, and then calls Release, which runs each held pause through the
 * paused-request handler it would have met unheld. Pauses of world requests, or pauses past the
 * hold bound, get the matching continue command and never reach the page. ForgetTarget and DropAll
 * clear the shared maps when a target or the relay ends.
 */
#include "caps/cdp/pausegate.h"

#include <fmt/format.h>

#include <algorithm>

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "base/text.h"
#include "json/parse.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::DecodeObject;
using internal::In;
using internal::Text;

// Keys whose string values are request ids.
bool RequestIDKey(std::string_view k) {
  // The suffix test is case-sensitive, so lowercase "requestId" is listed by name, while a key
  // such as "networkRequestId" matches through its "RequestId" suffix.
  return In(k, {"requestId", "networkId", "transportId"}) || k.ends_with("RequestId");
}

// What a message naming a world request loses: bodies, header texts and
// cookie lists; its header maps are emptied.
bool CutKey(std::string_view k) {
  // Members with these keys are removed outright, not emptied.
  return In(k, {"postData", "postDataEntries", "headersText", "requestHeadersText", "associatedCookies",
                "exemptedCookies", "blockedCookies"});
}
// Header maps keep their key but get an empty object, so a reader still finds the field, as
// "headers":{}.
bool HeaderKey(std::string_view k) { return In(k, {"headers", "requestHeaders", "responseHeaders"}); }

bool URLKey(std::string_view key) {
  // Lowercased so that "documentURL" and "redirectUrl" both match the "url" suffix;
  // "securityOrigin" matches "origin" the same way.
  std::string k = base::AsciiLower(key);
  auto ends = [&](std::string_view s) { return k.ends_with(s); };
  return ends("url") || ends("urls") || ends("origin") || ends("origins") || k == "referrer" || k == "location" ||
         k == "href" || k == "src";
}

// Cuts a message part naming a world request down to its origins.
bool CutWorldRequest(json::Value& root) {
  // Depth-first walk with an explicit stack. Each object's members are erased before any of its
  // children are pushed, so no pushed pointer is invalidated by a later erase.
  bool changed = false;
  std::vector<json::Value*> stack{&root};
  while (!stack.empty()) {
    json::Value* v = stack.back();
    stack.pop_back();
    if (v->IsArray()) {
      for (json::Value& e : v->MutableItems()) stack.push_back(&e);
      continue;
    }
    if (!v->IsObject()) continue;
    auto& members = v->MutableMembers();
    std::size_t before = members.size();
    // Cut keys go first, so their values are never walked.
    std::erase_if(members, [](const json::Member& m) { return CutKey(m.key); });
    changed = changed || members.size() != before;
    for (json::Member& m : members) {
      if (HeaderKey(m.key)) {
        // An already-empty object is left alone, so `changed` reports only real edits.
        if (!(m.value.IsObject() && m.value.Members().empty())) {
          m.value = json::Value::Object();
          changed = true;
        }
      } else if (m.value.IsString() && URLKey(m.key) && m.value.GetString().find(':') != std::string::npos) {
        std::string cut = protect::Redact(m.value.GetString());
        if (cut != m.value.GetString()) {
          m.value = json::Value::String(std::move(cut));
          changed = true;
        }
      } else {
        // Header and URL values are not descended into. Every other value is pushed, and strings
        // and numbers are skipped when popped.
        stack.push_back(&m.value);
      }
    }
  }
  // True if any member was erased, emptied or redacted.
  return changed;
}

// The pause id a paused-request event is continued under, and its network
// request id.
std::pair<std::string, std::string> PausedIDs(std::string_view method, const json::Value& params) {
  // In the old interception API the pause is the interceptionId and the network request is the
  // requestId. Fetch events use requestId for the pause and networkId for the request, so
  // Fetch.authRequired, which has no networkId, yields an empty network id.
  if (method == "Network.requestIntercepted") {
    return {Text(params.Find("interceptionId")), Text(params.Find("requestId"))};
  }
  return {Text(params.Find("requestId")), Text(params.Find("networkId"))};
}

}  // namespace

// --- World requests ----------------------------------------------------------

void PauseGate::WorldRequest(const std::string& target, const std::string& request) {
  // Empty ids and repeats return early, so a repeat never uses up the target's count.
  if (target.empty() || request.empty() || worldRequests_.count(RequestKey{target, request}) != 0) return;
  // operator[] starts a new target's count at zero.
  std::size_t& count = worldRequestCount_[target];
  // Up to kMaxWorldRequests ids per target are filed one by one. Past that, the target enters
  // worldRequestsFull_ and Known treats every request of it as a world request.
  if (count < kMaxWorldRequests) {
    worldRequests_.insert(RequestKey{target, request});
    ++count;
    return;
  }
  // insert(...).second is true only the first time, so the overflow is logged once per target.
  if (worldRequestsFull_.insert(target).second) {
    r_.core.Log(
        "cdp: a target made more requests from extension worlds than zelk tracks; cutting every request there to "
        "its origin");
  }
}

bool PauseGate::Known(const std::string& target, const std::string& request) const {
  // For an overflowed target this is true for any id, even an unknown one.
  return worldRequestsFull_.count(target) != 0 || worldRequests_.count(RequestKey{target, request}) != 0;
}

bool PauseGate::FromWorld(const std::string& target, const json::Value& root) const {
  // Quick exit when nothing is filed anywhere and the target has not overflowed. Entries of other
  // targets still lead to the walk, and Known then filters by target.
  if (target.empty() || (worldRequests_.empty() && worldRequestsFull_.count(target) == 0)) return false;
  std::vector<const json::Value*> stack{&root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->IsArray()) {
      for (const json::Value& e : v->Items()) stack.push_back(&e);
      continue;
    }
    if (!v->IsObject()) continue;
    for (const json::Member& m : v->Members()) {
      // Only non-empty strings under request-id keys are looked up. Every member is still pushed,
      // so ids nested in arrays such as "entries" are found.
      if (m.value.IsString() && RequestIDKey(m.key) && !m.value.GetString().empty() &&
          Known(target, m.value.GetString())) {
        return true;
      }
      stack.push_back(&m.value);
    }
  }
  return false;
}

bool PauseGate::Scrub(json::Value& message) {
  if (!message.IsObject()) return false;
  // An unknown session gives an empty target, which FromWorld rejects.
  std::string target = r_.sessions.RecordedTargetIdOf(Text(message.Find("sessionId")));
  // The stack scrub runs on the whole message whatever the world check finds.
  bool changed = r_.stacks.Scrub(message);
  for (std::string_view part : {"params", "result"}) {
    json::Value* v = message.Find(part);
    // Each part is cut whole once anything in it names a world request, other array entries
    // included. CutWorldRequest is evaluated before `|| changed`, so it still runs when the stack
    // scrub already changed something.
    if (v != nullptr && v->IsObject() && FromWorld(target, *v)) changed = CutWorldRequest(*v) || changed;
  }
  return changed;
}

void PauseGate::ForgetTarget(const std::string& target) {
  // The session field of these keys holds the target id.
  auto byTarget = [&target](const RequestKey& k) { return k.session == target; };
  std::erase_if(worldRequests_, byTarget);
  std::erase_if(navSeen_, byTarget);
  std::erase_if(navSeenOrder_, byTarget);
  worldRequestCount_.erase(target);
  worldRequestsFull_.erase(target);
  r_.taint.ForgetChains(target);
}

// --- Events ------------------------------------------------------------------

BrowserVerdict PauseGate::LogEntryEvent(const Message& m, std::string_view raw) {
  std::string target = r_.sessions.RecordedTargetIdOf(m.sessionId);
  return WithParams(m, raw, [&](json::Value& params) ZELK_REQUIRES(kGuardLock) {
    ParamsVerdict f;
    json::Value* entry = params.Find("entry");
    if (entry == nullptr || !entry->IsObject()) return f;
    std::string url = Text(entry->Find("url"));
    // The entry is judged on a copy: one that names a hidden world is
    // dropped whole, never shown in part.
    json::Value copy = *entry;
    // The entry is dropped if its url is flagged by the core, if the stack scrub would change the
    // copy, or if it names a world request. The || stops at the first of these that holds.
    f.keep = !((!url.empty() && r_.core.o().URL(url)) || r_.stacks.Scrub(copy) || FromWorld(target, *entry));
    return f;
  });
}

BrowserVerdict PauseGate::NavRequest(const std::shared_ptr<NavGuard>& nt, const Message& m) {
  // Only these creation events carry a report from the navigation guard's session.
  if (!In(m.method, {"Network.requestWillBeSent", "Network.webSocketCreated", "Network.webTransportCreated"})) {
    return {};
  }
  std::optional<json::Value> params = DecodeObject(m.params);
  if (!params) return {};
  std::string r = Text(params->Find("requestId"));
  // Transport events carry transportId instead of requestId.
  if (r.empty()) r = Text(params->Find("transportId"));
  // A hidden-world initiator files the request as a world request; WorldRequest ignores an empty
  // id.
  if (r_.stacks.ScrubInitiatorOf(*params)) WorldRequest(nt->target, r);
  if (r.empty()) return {};
  RequestKey key{nt->target, r};
  // Only a key's first report enters the order; a repeat does not move it to the back.
  if (navSeen_.insert(key).second) {
    navSeenOrder_.push_back(key);
    // FIFO bound: the oldest report leaves with its redirect chain, so ReportedCount never exceeds
    // kMaxNavSeen. The front is read before the pop.
    if (navSeenOrder_.size() > kMaxNavSeen) {
      // A redirect chain lives as long as its request's report.
      navSeen_.erase(navSeenOrder_.front());
      r_.taint.ForgetChain(navSeenOrder_.front());
      navSeenOrder_.pop_front();
    }
  }
  // Sockets and transports are reported but build no chain.
  if (m.method == "Network.requestWillBeSent") r_.taint.Chain(nt->target, r, *params);
  // Every report releases whatever pauses waited on this request.
  return Release(nt->target, r);
}

// --- The gate ----------------------------------------------------------------

BrowserVerdict PauseGate::Release(const std::string& target, const std::string& request) {
  BrowserVerdict out;
  auto it = held_.find(RequestKey{target, request});
  if (it == held_.end()) return out;
  // The list leaves the map before any handler runs, and heldCount_ drops by its length.
  std::vector<Held> held = std::move(it->second);
  held_.erase(it);
  heldCount_ -= held.size();
  for (Held& p : held) {
    // Each reservation is given back, skipped pauses included.
    r_.core.GiveBackLater(std::move(p.reservation));
    // The session may have gone, or been found protected, while the pause
    // waited.
    if (r_.sessions.Refused(p.m.sessionId) || !r_.sessions.TargetOf(p.m.sessionId)) continue;
    // The original raw text goes through the same handler an unheld pause meets.
    BrowserVerdict v = PausedAfterRequest()(r_.guard, p.m, p.data);
    // The handler's forward becomes a page message, kept in the order the pauses arrived.
    if (!v.forward.empty()) out.page.push_back(std::move(v.forward));
    for (std::string& s : v.page) out.page.push_back(std::move(s));
    for (std::string& s : v.send) out.send.push_back(std::move(s));
    for (Reservation& r : v.releases) out.releases.push_back(std::move(r));
  }
  return out;
}

BrowserVerdict PauseGate::Event(const Message& m, std::string_view raw) {
  std::optional<json::Value> params = DecodeObject(m.params);
  // An undecodable params gives an empty network id, which is never held.
  std::string network = params ? PausedIDs(m.method, *params).second : std::string();
  std::string target = r_.sessions.RecordedTargetIdOf(m.sessionId);
  std::shared_ptr<NavGuard> nt = target.empty() ? nullptr : r_.navTable.OfTarget(target);
  // A pause is held only when it has a network id, its target has a navigation guard with a
  // session, and the request was not reported yet.
  bool unreported = !network.empty() && nt && !nt->session.empty() && navSeen_.count(RequestKey{target, network}) == 0;
  // Pauses of known world requests are never held.
  if (!unreported || Known(target, network)) return PausedAfterRequest()(r_.guard, m, raw);
  // Past kMaxHeldPauses, a new pause is continued at once rather than held.
  if (heldCount_ >= kMaxHeldPauses) {
    r_.core.Log(
        "cdp: too many paused requests wait for the navigation guard; continuing one without showing it to the page");
    return Continue(m);
  }
  Held held;
  held.m = m;
  held.data = std::string(raw);
  // The decoded event keeps a second copy of the params. A refusal has
  // already ended the relay.
  auto [reservation, ok] = r_.core.Hold(HeldMessageBytes(held.m, held.data));
  // The pause is then neither held nor sent.
  if (!ok) return {};
  // A hold that succeeded without a reservation is kept without one.
  if (reservation) held.reservation = std::move(*reservation);
  RequestKey key{target, network};
  held_[key].push_back(std::move(held));
  ++heldCount_;
  BrowserVerdict v;
  // The caller gets the key back in `pauses`; its session field holds the target id.
  v.pauses.push_back(std::move(key));
  return v;
}

namespace {
json::Value ContinueParams(std::string_view method, const json::Value* params, const std::string& pause) {
  json::Value p = json::Value::Object();
  json::Value defaultAuth = json::Value::Object();
  defaultAuth.Set("response", json::Value::String("Default"));
  if (method == "Network.requestIntercepted") {
    p.Set("interceptionId", json::Value::String(pause));
    // The old API answers a challenge only when the event carries one.
    if (params != nullptr && params->Find("authChallenge") != nullptr) p.Set("authChallengeResponse", defaultAuth);
    return p;
  }
  p.Set("requestId", json::Value::String(pause));
  // Fetch.authRequired always answers Default, giving
  // {"authChallengeResponse":{"response":"Default"},"requestId":"p1"}; Fetch.requestPaused gets
  // only {"requestId":"p1"}.
  if (method == "Fetch.authRequired") p.Set("authChallengeResponse", defaultAuth);
  return p;
}

std::string_view ContinueMethod(std::string_view method) {
  if (method == "Network.requestIntercepted") return "Network.continueInterceptedRequest";
  if (method == "Fetch.authRequired") return "Fetch.continueWithAuth";
  // Fetch.requestPaused and any other method fall through to continueRequest.
  return "Fetch.continueRequest";
}
}  // namespace

BrowserVerdict PauseGate::Continue(const Message& m) {
  std::optional<json::Value> params = DecodeObject(m.params);
  auto [pause, network] = params ? PausedIDs(m.method, *params) : std::pair<std::string, std::string>();
  // Both ids are marked on the network guard before the pause is continued.
  if (!pause.empty()) r_.net.Mark(m.sessionId, pause);
  if (!network.empty()) r_.net.Mark(m.sessionId, network);
  BrowserVerdict v;
  v.send.push_back(r_.calls.Send(m.sessionId, ContinueMethod(m.method),
                                 ContinueParams(m.method, params ? &*params : nullptr, pause)));
  return v;
}

std::optional<std::string> PauseGate::WorldPause(const Message& m, const json::Value& params) {
  auto [pause, network] = PausedIDs(m.method, params);
  std::string target = r_.sessions.RecordedTargetIdOf(m.sessionId);
  // Either id can identify the world request.
  bool world = (!network.empty() && Known(target, network)) || (!pause.empty() && Known(target, pause));
  // A pause that is only marked (a protected request's) may be a client
  // request's: the network guard settles that one the refusing way.
  if (m.method == "Fetch.authRequired" && !world && !r_.clients.Owned(target, network)) {
    world = r_.net.Marked(m.sessionId, pause);
  }
  if (!world) return std::nullopt;
  // The request is unhanded before both ids are marked again.
  r_.net.Unhand(RequestKey{m.sessionId, pause});
  if (!pause.empty()) r_.net.Mark(m.sessionId, pause);
  if (!network.empty()) r_.net.Mark(m.sessionId, network);
  r_.core.Log("cdp: continued a request a browser extension's world made without showing it to the page");
  // The command is returned; the caller sends it.
  return r_.calls.Send(m.sessionId, ContinueMethod(m.method), ContinueParams(m.method, &params, pause));
}

void PauseGate::DropAll() {
  for (auto& [key, list] : held_) {
    // Reservations go to the core's pending releases first.
    for (Held& p : list) r_.core.GiveBackLater(std::move(p.reservation));
  }
  held_.clear();
  heldCount_ = 0;
  // The pending releases, these included, are given back now; the tests show that a second call
  // gives nothing more.
  std::vector<Reservation> releases = r_.core.TakeReleases();
  ReleaseReservations(releases);
}

}  // namespace zelk::caps::cdp
