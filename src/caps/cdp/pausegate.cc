// World requests and the paused-request gate. A request a hidden world
// made inside a page shows up in the page's network events like any other;
// the navigation guard's own session reports each request's initiator, and
// a request started from a hidden world is continued unseen when paused and
// cut down to its origin wherever a message names it. The browser may pause
// a request on the page's session before the navigation guard reported it,
// so such a pause is held (2 s at most) until the report arrives.
#include <fmt/format.h>

#include <algorithm>

#include "caps/cdp/guard.h"
#include "caps/cdp/json_util.h"
#include "json/parse.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

using internal::Text;
using internal::DecodeObject;
using internal::In;

// Keys whose string values are request ids.
bool RequestIDKey(std::string_view k) {
  return In(k, {"requestId", "networkId", "transportId"}) || k.ends_with("RequestId");
}

// What a message naming a world request loses: bodies, header texts and
// cookie lists; its header maps are emptied.
bool CutKey(std::string_view k) {
  return In(k, {"postData", "postDataEntries", "headersText", "requestHeadersText", "associatedCookies",
                "exemptedCookies", "blockedCookies"});
}
bool HeaderKey(std::string_view k) { return In(k, {"headers", "requestHeaders", "responseHeaders"}); }

bool URLKey(std::string_view key) {
  std::string k(key);
  for (char& c : k) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  auto ends = [&](std::string_view s) { return k.ends_with(s); };
  return ends("url") || ends("urls") || ends("origin") || ends("origins") || k == "referrer" || k == "location" ||
         k == "href" || k == "src";
}

// Cuts a message part naming a world request down to its origins.
bool CutWorldRequest(json::Value& root) {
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
    std::erase_if(members, [](const json::Member& m) { return CutKey(m.key); });
    changed = changed || members.size() != before;
    for (json::Member& m : members) {
      if (HeaderKey(m.key)) {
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
        stack.push_back(&m.value);
      }
    }
  }
  return changed;
}

// The pause id a paused-request event is continued under, and its network
// request id.
std::pair<std::string, std::string> PausedIDs(std::string_view method, const json::Value& params) {
  if (method == "Network.requestIntercepted") {
    return {Text(params.Find("interceptionId")), Text(params.Find("requestId"))};
  }
  return {Text(params.Find("requestId")), Text(params.Find("networkId"))};
}

}  // namespace

// --- World requests ----------------------------------------------------------

void Guard::WorldRequestLocked(const std::string& target, const std::string& request) {
  if (target.empty() || request.empty() || ev_.worldRequests.count(RequestKey{target, request}) != 0) return;
  std::size_t& count = ev_.worldRequestCount[target];
  if (count < kMaxWorldRequests) {
    ev_.worldRequests.insert(RequestKey{target, request});
    ++count;
    return;
  }
  if (ev_.worldRequestsFull.insert(target).second) {
    Logf("cdp: a target made more requests from extension worlds than zelk tracks; cutting every request there to "
         "its origin");
  }
}

bool Guard::WorldRequestKnownLocked(const std::string& target, const std::string& request) const {
  return ev_.worldRequestsFull.count(target) != 0 || ev_.worldRequests.count(RequestKey{target, request}) != 0;
}

bool Guard::FromWorldLocked(const std::string& target, const json::Value& root) const {
  if (target.empty() || (ev_.worldRequests.empty() && ev_.worldRequestsFull.count(target) == 0)) return false;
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
      if (m.value.IsString() && RequestIDKey(m.key) && !m.value.GetString().empty() &&
          WorldRequestKnownLocked(target, m.value.GetString())) {
        return true;
      }
      stack.push_back(&m.value);
    }
  }
  return false;
}

bool Guard::ScrubWorlds(json::Value& message) {
  if (!message.IsObject()) return false;
  std::lock_guard lock(mu_);
  std::string target = WorldTargetLocked(Text(message.Find("sessionId")));
  bool changed = stacks_.Scrub(message);
  for (std::string_view part : {"params", "result"}) {
    json::Value* v = message.Find(part);
    if (v != nullptr && v->IsObject() && FromWorldLocked(target, *v)) changed = CutWorldRequest(*v) || changed;
  }
  return changed;
}

void Guard::ForgetWorldRequestsLocked(const std::string& target) {
  auto byTarget = [&target](const RequestKey& k) { return k.session == target; };
  std::erase_if(ev_.worldRequests, byTarget);
  std::erase_if(ev_.navSeen, byTarget);
  std::erase_if(ev_.navSeenOrder, byTarget);
  ev_.worldRequestCount.erase(target);
  ev_.worldRequestsFull.erase(target);
  taint_.ForgetChains(target);
}

// --- Events ------------------------------------------------------------------

BrowserVerdict Guard::LogEntryEventLocked(const Message& m, std::string_view raw) {
  std::string target = WorldTargetLocked(m.sessionId);
  return WithParams(m, raw, [&](json::Value& params) {
    ParamsVerdict f;
    json::Value* entry = params.Find("entry");
    if (entry == nullptr || !entry->IsObject()) return f;
    std::string url = Text(entry->Find("url"));
    // The entry is judged on a copy: one that names a hidden world is
    // dropped whole, never shown in part.
    json::Value copy = *entry;
    f.keep = !((!url.empty() && core_.o().URL(url)) || stacks_.Scrub(copy) || FromWorldLocked(target, *entry));
    return f;
  });
}

BrowserVerdict Guard::NavRequestLocked(const std::shared_ptr<NavGuard>& nt, const Message& m) {
  if (!In(m.method, {"Network.requestWillBeSent", "Network.webSocketCreated", "Network.webTransportCreated"})) {
    return {};
  }
  std::optional<json::Value> params = DecodeObject(m.params);
  if (!params) return {};
  std::string r = Text(params->Find("requestId"));
  if (r.empty()) r = Text(params->Find("transportId"));
  if (stacks_.ScrubInitiatorOf(*params)) WorldRequestLocked(nt->target, r);
  if (r.empty()) return {};
  RequestKey key{nt->target, r};
  if (ev_.navSeen.insert(key).second) {
    ev_.navSeenOrder.push_back(key);
    if (ev_.navSeenOrder.size() > kMaxNavSeen) {
      // A redirect chain lives as long as its request's report.
      ev_.navSeen.erase(ev_.navSeenOrder.front());
      taint_.ForgetChain(ev_.navSeenOrder.front());
      ev_.navSeenOrder.pop_front();
    }
  }
  if (m.method == "Network.requestWillBeSent") taint_.Chain(nt->target, r, *params);
  return ReleasePausesLocked(nt->target, r);
}

// --- The gate ----------------------------------------------------------------

BrowserVerdict Guard::PausedAfterRequestLocked(const Message& m, std::string_view raw) {
  return PausedAfterRequest()(*this, m, raw);
}

BrowserVerdict Guard::ReleasePausesLocked(const std::string& target, const std::string& request) {
  BrowserVerdict out;
  auto it = ev_.heldPauses.find(RequestKey{target, request});
  if (it == ev_.heldPauses.end()) return out;
  std::vector<HeldPause> held = std::move(it->second);
  ev_.heldPauses.erase(it);
  ev_.heldPauseCount -= held.size();
  for (HeldPause& p : held) {
    core_.GiveBackLater(std::move(p.reservation));
    // The session may have gone, or been found protected, while the pause
    // waited.
    if (SessionRefusedLocked(p.m.sessionId) || !SessionTargetLocked(p.m.sessionId)) continue;
    BrowserVerdict v = PausedAfterRequestLocked(p.m, p.data);
    if (!v.forward.empty()) out.page.push_back(std::move(v.forward));
    for (std::string& s : v.page) out.page.push_back(std::move(s));
    for (std::string& s : v.send) out.send.push_back(std::move(s));
    for (Reservation& r : v.releases) out.releases.push_back(std::move(r));
  }
  return out;
}

Expiry Guard::ExpirePause(const std::string& target, const std::string& request) {
  std::lock_guard lock(mu_);
  if (ev_.heldPauses.count(RequestKey{target, request}) != 0) {
    Logf("cdp: handed out a paused request the navigation guard never reported");
  }
  BrowserVerdict v = ReleasePausesLocked(target, request);
  Expiry out;
  out.send = std::move(v.send);
  out.page = std::move(v.page);
  out.releases = std::move(v.releases);
  for (Reservation& r : core_.TakeReleases()) out.releases.push_back(std::move(r));
  return out;
}

BrowserVerdict Guard::PauseGateEventLocked(const Message& m, std::string_view raw) {
  std::optional<json::Value> params = DecodeObject(m.params);
  std::string network = params ? PausedIDs(m.method, *params).second : std::string();
  std::string target = WorldTargetLocked(m.sessionId);
  std::shared_ptr<NavGuard> nt;
  if (auto it = targets_.navTargets.find(target); !target.empty() && it != targets_.navTargets.end()) nt = it->second;
  bool unreported = !network.empty() && nt && !nt->session.empty() &&
                    ev_.navSeen.count(RequestKey{target, network}) == 0;
  if (!unreported || WorldRequestKnownLocked(target, network)) return PausedAfterRequestLocked(m, raw);
  if (ev_.heldPauseCount >= kMaxHeldPauses) {
    Logf("cdp: too many paused requests wait for the navigation guard; continuing one without showing it to the page");
    return ContinuePauseLocked(m);
  }
  HeldPause held;
  held.m = m;
  held.data = std::string(raw);
  // The decoded event keeps a second copy of the params. A refusal has
  // already ended the relay.
  auto [reservation, ok] = core_.Hold(HeldMessageBytes(held.m, held.data));
  if (!ok) return {};
  if (reservation) held.reservation = std::move(*reservation);
  RequestKey key{target, network};
  ev_.heldPauses[key].push_back(std::move(held));
  ++ev_.heldPauseCount;
  BrowserVerdict v;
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
    if (params != nullptr && params->Find("authChallenge") != nullptr) p.Set("authChallengeResponse", defaultAuth);
    return p;
  }
  p.Set("requestId", json::Value::String(pause));
  if (method == "Fetch.authRequired") p.Set("authChallengeResponse", defaultAuth);
  return p;
}

std::string_view ContinueMethod(std::string_view method) {
  if (method == "Network.requestIntercepted") return "Network.continueInterceptedRequest";
  if (method == "Fetch.authRequired") return "Fetch.continueWithAuth";
  return "Fetch.continueRequest";
}
}  // namespace

BrowserVerdict Guard::ContinuePauseLocked(const Message& m) {
  std::optional<json::Value> params = DecodeObject(m.params);
  auto [pause, network] = params ? PausedIDs(m.method, *params) : std::pair<std::string, std::string>();
  if (!pause.empty()) net_.Mark(m.sessionId, pause);
  if (!network.empty()) net_.Mark(m.sessionId, network);
  BrowserVerdict v;
  v.send.push_back(
      NewCallLocked(m.sessionId, ContinueMethod(m.method), ContinueParams(m.method, params ? &*params : nullptr, pause),
                    false)
          .bytes);
  return v;
}

std::optional<std::string> Guard::WorldPauseLocked(const Message& m, const json::Value& params) {
  auto [pause, network] = PausedIDs(m.method, params);
  std::string target = WorldTargetLocked(m.sessionId);
  bool world = (!network.empty() && WorldRequestKnownLocked(target, network)) ||
               (!pause.empty() && WorldRequestKnownLocked(target, pause));
  // A pause that is only marked (a protected request's) may be a client
  // request's: the network guard settles that one the refusing way.
  if (m.method == "Fetch.authRequired" && !world && !clients_.Owned(target, network)) {
    world = net_.Marked(m.sessionId, pause);
  }
  if (!world) return std::nullopt;
  net_.Unhand(RequestKey{m.sessionId, pause});
  if (!pause.empty()) net_.Mark(m.sessionId, pause);
  if (!network.empty()) net_.Mark(m.sessionId, network);
  Logf("cdp: continued a request a browser extension's world made without showing it to the page");
  return NewCallLocked(m.sessionId, ContinueMethod(m.method), ContinueParams(m.method, &params, pause), false).bytes;
}

void Guard::DropHeldPausesLocked() {
  for (auto& [key, list] : ev_.heldPauses) {
    for (HeldPause& p : list) core_.GiveBackLater(std::move(p.reservation));
  }
  ev_.heldPauses.clear();
  ev_.heldPauseCount = 0;
  std::vector<Reservation> releases = core_.TakeReleases();
  ReleaseReservations(releases);
}

}  // namespace zelk::caps::cdp
