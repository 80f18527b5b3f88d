/*
 * Holds a request's network extra-info events until the request itself has been handled, then
 * releases them, stripped when net marks the request. AfterRequestBy wraps an event handler: after
 * the handler runs, it settles the request's level in seen_, releases held extras once Ready, and
 * releases the request's waiting bodies. Event parks an extra-info event whose request is not yet
 * Ready, reserving its bytes from the core's budget, and Release or ForgetSession return those
 * bytes. seen_ is capped at kMaxSeen keys, evicted oldest first, and held events are capped at
 * kMaxHeldExtras.
 */
#include "caps/cdp/extras.h"

#include <fmt/format.h>

#include <utility>

#include "caps/cdp/guard.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
namespace {

// The params' member `key` when it is a text, else "".
std::string ParamText(const Message& m, std::string_view key) {
  // Empty, unparseable or non-object params, or a missing or non-string member, all give "", which
  // callers read as no id.
  if (m.params.empty()) return {};
  base::Result<json::Value> params = json::ParseValue(m.params);
  if (!params.ok() || !params->IsObject()) return {};
  const json::Value* v = params->Find(key);
  return v != nullptr && v->IsString() ? v->GetString() : std::string();
}

}  // namespace

std::string RequestIDOf(const Message& m) { return ParamText(m, "requestId"); }

std::string PausedIDOf(const Message& m) {
  // Network.requestIntercepted carries its id in interceptionId; every other paused event carries
  // it in requestId.
  return ParamText(m, m.method == "Network.requestIntercepted" ? "interceptionId" : "requestId");
}

BrowserVerdict ForwardEvent(Guard&, const Message&, std::string_view raw) { return Forward(raw); }

EventHandler AfterRequestBy(EventHandler handler, RequestIDReader idOf, int level) {
  return [handler = std::move(handler), idOf, level](Guard& g, const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock) {
    // The handler runs first: the marks it makes decide how what waited
    // for this request is released.
    BrowserVerdict v = handler(g, m, raw);
    std::string id = idOf(m);
    // An event with no id settles nothing and releases nothing.
    if (id.empty()) return v;
    Extras& extras = g.rooms().extras;
    extras.Settle(m.sessionId, id, level);
    // Extras of a request that is not yet Ready stay held for a later call.
    if (extras.Ready(m.sessionId, id)) {
      for (std::string& e : extras.Release(m.sessionId, id, false)) v.page.push_back(std::move(e));
    }
    // The request's waiting bodies are released on every event that has an id; their page messages
    // and commands follow any released extras.
    Bodies::Released a = g.rooms().bodies.Release(m.sessionId, id);
    for (std::string& p : a.page) v.page.push_back(std::move(p));
    for (std::string& c : a.send) v.send.push_back(std::move(c));
    return v;
  };
}

EventHandler AfterRequest(EventHandler handler, int level) {
  return AfterRequestBy(std::move(handler), RequestIDOf, level);
}

const EventHandler& PausedAfterRequest() {
  // Allocated once and never freed, so the reference stays valid during static teardown. Level 2
  // makes a paused event alone enough for Ready.
  static const auto* const handler = new EventHandler(AfterRequestBy(
      [](Guard& g, const Message& m, std::string_view raw) {
        return WithParams(m, raw, [&g, &m](json::Value& params) ZELK_REQUIRES(kGuardLock) {
          return g.rooms().net.PausedEvent(m, params);
        });
      },
      PausedIDOf, 2));
  return *handler;
}

void Extras::Settle(const std::string& session, const std::string& request, int level) {
  // A level of 0 or below records nothing.
  if (level <= 0) return;
  RequestKey key{session, request};
  auto [it, added] = seen_.try_emplace(key, 0);
  // Levels only rise: settling 1 after 2 leaves 2.
  if (it->second >= level) return;
  it->second = level;
  // Only new keys enter seenOrder_, so each appears once and a raised key keeps its place; once
  // the count passes kMaxSeen, the oldest keys are forgotten.
  if (!added) return;
  seenOrder_.push_back(std::move(key));
  while (seenOrder_.size() > kMaxSeen) {
    seen_.erase(seenOrder_.front());
    seenOrder_.pop_front();
  }
}

int Extras::Level(const RequestKey& request) const {
  auto it = seen_.find(request);
  return it == seen_.end() ? 0 : it->second;
}

bool Extras::Ready(const std::string& session, const std::string& request) const {
  return Level(RequestKey{session, request}) >= 2 || r_.net.Marked(session, request);
}

BrowserVerdict Extras::Filter(const Message& m, std::string_view raw, bool strip) {
  return WithParams(m, raw, [this, &m, strip](json::Value& params) {
    ParamsVerdict f;
    // requestWillBeSentExtraInfo goes to RequestExtra, and any other method goes to ResponseExtra.
    f.changed = m.method == "Network.requestWillBeSentExtraInfo" ? r_.net.RequestExtra(params, strip)
                                                                 : r_.net.ResponseExtra(params, strip);
    return f;
  });
}

BrowserVerdict Extras::Event(const Message& m, std::string_view raw) {
  std::string id = RequestIDOf(m);
  // With no id the event can never meet its request, so it is stripped and sent at once.
  if (id.empty()) return Filter(m, raw, true);
  if (Ready(m.sessionId, id)) return Filter(m, raw, r_.net.Marked(m.sessionId, id));
  // Past the cap, a new event is stripped and sent instead of held.
  if (heldCount_ >= kMaxHeldExtras) {
    r_.core.Log("cdp: too many network extra-info events wait for their request; stripping one");
    return Filter(m, raw, true);
  }
  Held held{std::nullopt, m, std::string(raw)};
  auto [reservation, ok] = r_.core.Hold(HeldMessageBytes(held.m, held.data));
  // A refused budget has already ended the relay; the event goes nowhere.
  if (!ok) return {};
  held.reservation = std::move(reservation);
  RequestKey key{m.sessionId, id};
  std::vector<Held>& list = held_[key];
  BrowserVerdict v;
  // Only the first held event of a key reports that key in v.extra; the empty forward keeps the
  // event from being sent now.
  if (list.empty()) v.extra.push_back(key);
  list.push_back(std::move(held));
  ++heldCount_;
  return v;
}

std::vector<std::string> Extras::Release(const std::string& session, const std::string& request, bool expired) {
  auto it = held_.find(RequestKey{session, request});
  if (it == held_.end()) return {};
  // The list is moved out and erased before filtering, and every reservation goes back through
  // GiveBackLater.
  std::vector<Held> list = std::move(it->second);
  held_.erase(it);
  heldCount_ -= list.size();
  for (Held& h : list) {
    if (h.reservation) r_.core.GiveBackLater(std::move(*h.reservation));
    h.reservation.reset();
  }
  // For a refused session, the held events are dropped once their bytes are returned.
  if (r_.sessions.Refused(session)) return {};
  bool strip = true;
  // Expired events are always stripped; the log line is written once per call.
  if (expired) {
    r_.core.Log("cdp: a network extra-info event never met its request; stripped it");
  } else {
    strip = r_.net.Marked(session, request);
  }
  std::vector<std::string> out;
  for (const Held& h : list) {
    BrowserVerdict v = Filter(h.m, h.data, strip);
    // Events whose filter gives no forward bytes are dropped.
    if (!v.forward.empty()) out.push_back(std::move(v.forward));
  }
  return out;
}

void Extras::ForgetSession(const std::string& session) {
  // Walks held keys from (session, "") for as long as the session matches, returning each event's
  // bytes and adjusting heldCount_.
  for (auto it = held_.lower_bound(RequestKey{session, ""}); it != held_.end() && it->first.session == session;) {
    for (Held& h : it->second) GiveBackHeld(h.reservation);
    heldCount_ -= it->second.size();
    it = held_.erase(it);
  }
  for (auto it = seen_.lower_bound(RequestKey{session, ""}); it != seen_.end() && it->first.session == session;) {
    it = seen_.erase(it);
  }
}

void Extras::DropAll() {
  // Unlike ForgetSession, this leaves seen_ as it is.
  for (auto& [key, list] : held_) {
    for (Held& h : list) GiveBackHeld(h.reservation);
  }
  held_.clear();
  heldCount_ = 0;
}

}  // namespace zelk::caps::cdp
