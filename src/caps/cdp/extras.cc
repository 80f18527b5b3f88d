// Request seen levels and held extra-info events. The browser may send a
// request's raw headers and cookies before the event that tells whether the
// request is protected, so those events wait here until the request is
// classified, for at most the relay's 2 s expiry.
#include <fmt/format.h>

#include <utility>

#include "caps/cdp/guard.h"
#include "json/parse.h"

namespace zelk::caps::cdp {
namespace {

// The params' member `key` when it is a text, else "".
std::string ParamText(const Message& m, std::string_view key) {
  if (m.params.empty()) return {};
  base::Result<json::Value> params = json::ParseValue(m.params);
  if (!params.ok() || !params->IsObject()) return {};
  const json::Value* v = params->Find(key);
  return v != nullptr && v->IsString() ? v->GetString() : std::string();
}

}  // namespace

std::size_t HeldMessageBytes(const Message& m, const std::string& data) {
  return data.capacity() + m.params.capacity() + m.result.capacity() + m.error.capacity() + m.method.capacity() +
         m.sessionId.capacity();
}

void GiveBackHeld(std::optional<Reservation>& r) {
  if (r && r->release) std::exchange(r->release, nullptr)();
  r.reset();
}

std::string RequestIDOf(const Message& m) { return ParamText(m, "requestId"); }

std::string PausedIDOf(const Message& m) {
  return ParamText(m, m.method == "Network.requestIntercepted" ? "interceptionId" : "requestId");
}

BrowserVerdict ForwardEvent(Guard&, const Message&, std::string_view raw) {
  BrowserVerdict v;
  v.forward = std::string(raw);
  return v;
}

EventHandler AfterRequestBy(EventHandler handler, RequestIDReader idOf, int level) {
  return [handler = std::move(handler), idOf, level](Guard& g, const Message& m, std::string_view raw) {
    // The handler runs first: the marks it makes decide how what waited
    // for this request is released.
    BrowserVerdict v = handler(g, m, raw);
    std::string id = idOf(m);
    if (id.empty()) return v;
    g.SettleLocked(m.sessionId, id, level);
    if (g.ExtraReadyLocked(m.sessionId, id)) {
      for (std::string& e : g.ReleaseExtrasLocked(m.sessionId, id, false)) v.page.push_back(std::move(e));
    }
    Guard::ReleasedAnswers a = g.ReleaseAnswersLocked(m.sessionId, id);
    for (std::string& p : a.page) v.page.push_back(std::move(p));
    for (std::string& c : a.send) v.send.push_back(std::move(c));
    return v;
  };
}

EventHandler AfterRequest(EventHandler handler, int level) {
  return AfterRequestBy(std::move(handler), RequestIDOf, level);
}

const EventHandler& PausedAfterRequest() {
  static const auto* const handler = new EventHandler(AfterRequestBy(
      [](Guard& g, const Message& m, std::string_view raw) {
        return g.WithParamsLocked(m, raw, [&g, &m](json::Value& params) {
          GuardLockHeld();
          return g.rooms().net.PausedEvent(m, params);
        });
      },
      PausedIDOf, 2));
  return *handler;
}

void Guard::SettleLocked(const std::string& session, const std::string& request, int level) {
  if (level <= 0) return;
  RequestKey key{session, request};
  auto [it, added] = ev_.seen.try_emplace(key, 0);
  if (it->second >= level) return;
  it->second = level;
  if (!added) return;
  ev_.seenOrder.push_back(std::move(key));
  while (ev_.seenOrder.size() > kMaxSeen) {
    ev_.seen.erase(ev_.seenOrder.front());
    ev_.seenOrder.pop_front();
  }
}

bool Guard::ExtraReadyLocked(const std::string& session, const std::string& request) const {
  auto it = ev_.seen.find(RequestKey{session, request});
  return (it != ev_.seen.end() && it->second >= 2) || net_.Marked(session, request);
}

std::pair<std::optional<Reservation>, bool> Guard::HoldReservationLocked(std::size_t bytes) {
  GuardLockHeld();
  return core_.Hold(bytes);
}

BrowserVerdict Guard::FilterExtraLocked(const Message& m, std::string_view raw, bool strip) {
  return WithParamsLocked(m, raw, [this, &m, strip](json::Value& params) {
    ParamsVerdict f;
    f.changed = m.method == "Network.requestWillBeSentExtraInfo" ? net_.RequestExtra(params, strip)
                                                                   : net_.ResponseExtra(params, strip);
    return f;
  });
}

BrowserVerdict Guard::ExtraEventLocked(const Message& m, std::string_view raw) {
  std::string id = RequestIDOf(m);
  if (id.empty()) return FilterExtraLocked(m, raw, true);
  if (ExtraReadyLocked(m.sessionId, id)) return FilterExtraLocked(m, raw, net_.Marked(m.sessionId, id));
  if (ev_.heldExtraCount >= kMaxHeldExtras) {
    Logf("cdp: too many network extra-info events wait for their request; stripping one");
    return FilterExtraLocked(m, raw, true);
  }
  HeldExtra held{std::nullopt, m, std::string(raw)};
  auto [reservation, ok] = HoldReservationLocked(HeldMessageBytes(held.m, held.data));
  // A refused budget has already ended the relay; the event goes nowhere.
  if (!ok) return {};
  held.reservation = std::move(reservation);
  RequestKey key{m.sessionId, id};
  std::vector<HeldExtra>& list = ev_.heldExtras[key];
  BrowserVerdict v;
  if (list.empty()) v.extra.push_back(key);
  list.push_back(std::move(held));
  ++ev_.heldExtraCount;
  return v;
}

std::vector<std::string> Guard::ReleaseExtrasLocked(const std::string& session, const std::string& request,
                                                    bool expired) {
  auto it = ev_.heldExtras.find(RequestKey{session, request});
  if (it == ev_.heldExtras.end()) return {};
  std::vector<HeldExtra> list = std::move(it->second);
  ev_.heldExtras.erase(it);
  ev_.heldExtraCount -= list.size();
  for (HeldExtra& h : list) {
    if (h.reservation) core_.GiveBackLater(std::move(*h.reservation));
    h.reservation.reset();
  }
  if (SessionRefusedLocked(session)) return {};
  bool strip = true;
  if (expired) {
    Logf("cdp: a network extra-info event never met its request; stripped it");
  } else {
    strip = net_.Marked(session, request);
  }
  std::vector<std::string> out;
  for (const HeldExtra& h : list) {
    BrowserVerdict v = FilterExtraLocked(h.m, h.data, strip);
    if (!v.forward.empty()) out.push_back(std::move(v.forward));
  }
  return out;
}

Expiry Guard::ExpireExtras(const std::string& session, const std::string& request) {
  std::lock_guard lock(mu_);
  Expiry e;
  e.page = ReleaseExtrasLocked(session, request, true);
  e.releases = core_.TakeReleases();
  return e;
}

void Guard::ForgetExtrasLocked(const std::string& session) {
  for (auto it = ev_.heldExtras.lower_bound(RequestKey{session, ""});
       it != ev_.heldExtras.end() && it->first.session == session;) {
    for (HeldExtra& h : it->second) GiveBackHeld(h.reservation);
    ev_.heldExtraCount -= it->second.size();
    it = ev_.heldExtras.erase(it);
  }
  net_.ForgetHanded(session);
  calls_.ForgetContinues(session);
  for (auto it = ev_.seen.lower_bound(RequestKey{session, ""}); it != ev_.seen.end() && it->first.session == session;) {
    it = ev_.seen.erase(it);
  }
  ForgetAnswersLocked(session);
}

}  // namespace zelk::caps::cdp
