// The network guard: network events on the page's sessions lose every
// credential of a protected origin, and paused requests into one are
// settled here without the page ever seeing them.
#include <fmt/format.h>

#include <array>

#include "caps/cdp/guard.h"
#include "caps/cdp/scrub.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

constexpr std::array<std::string_view, 3> kCredentialList = {"cookie", "authorization", "proxy-authorization"};
constexpr std::array<std::string_view, 2> kSetCookieList = {"set-cookie", "set-cookie2"};

bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool Named(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (SameFold(name, n)) return true;
  }
  return false;
}

std::string TextAt(const json::Value* v, std::string_view key) {
  if (v == nullptr || !v->IsObject()) return {};
  const json::Value* f = v->Find(key);
  return f != nullptr && f->IsString() ? f->GetString() : std::string();
}

json::Value* ObjectAt(json::Value& v, std::string_view key) {
  json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
  return f != nullptr && f->IsObject() ? f : nullptr;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

json::Value Params(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value p = json::Value::Object();
  for (const auto& [k, v] : members) p.Set(k, v);
  return p;
}

}  // namespace

const std::span<const std::string_view> kCredentialHeaders = kCredentialList;
const std::span<const std::string_view> kSetCookieHeaders = kSetCookieList;

json::Value FilterCookies(const protect::Origins& o, const json::Value& v) {
  if (!v.IsArray()) return v;
  json::Value out = json::Value::Array();
  for (const json::Value& c : v.Items()) {
    if (c.IsObject() && CookieProtected(o, &c)) continue;
    out.Push(c);
  }
  return out;
}

bool FilterAssociated(const protect::Origins& o, json::Value& object, std::string_view key) {
  json::Value* list = object.IsObject() ? object.Find(key) : nullptr;
  if (list == nullptr || !list->IsArray()) return false;
  json::Value kept = json::Value::Array();
  bool removed = false;
  for (const json::Value& e : list->Items()) {
    const json::Value* cookie = e.IsObject() ? e.Find("cookie") : nullptr;
    if (cookie != nullptr && cookie->IsObject() && CookieProtected(o, cookie)) {
      removed = true;
      continue;
    }
    kept.Push(e);
  }
  *list = std::move(kept);
  return removed;
}

std::string SocketURL(std::string_view url) {
  auto starts = [&](std::string_view p) { return url.size() >= p.size() && SameFold(url.substr(0, p.size()), p); };
  if (starts("ws:")) return "http:" + std::string(url.substr(3));
  if (starts("wss:")) return "https:" + std::string(url.substr(4));
  return std::string(url);
}

bool StripHeaders(json::Value* headers, std::span<const std::string_view> names) {
  if (headers == nullptr || !headers->IsObject()) return false;
  auto& members = headers->MutableMembers();
  std::size_t before = members.size();
  std::erase_if(members, [&](const auto& m) { return Named(m.key, names); });
  return members.size() != before;
}

bool StripHeaderList(json::Value& object, std::string_view key, std::span<const std::string_view> names) {
  json::Value* list = object.IsObject() ? object.Find(key) : nullptr;
  if (list == nullptr || !list->IsArray()) return false;
  auto& items = list->MutableItems();
  std::size_t before = items.size();
  std::erase_if(items, [&](const json::Value& e) { return Named(TextAt(&e, "name"), names); });
  return items.size() != before;
}

bool StripHeaderLines(json::Value& object, std::string_view key, std::span<const std::string_view> names) {
  json::Value* text = object.IsObject() ? object.Find(key) : nullptr;
  if (text == nullptr || !text->IsString()) return false;
  const std::string& s = text->GetString();
  std::string kept;
  bool dropped = false;
  bool first = true;
  for (std::size_t at = 0;;) {
    std::size_t end = s.find("\r\n", at);
    std::string_view line = std::string_view(s).substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && Named(Trim(line.substr(0, colon)), names)) {
      dropped = true;
    } else {
      if (!first) kept += "\r\n";
      kept += line;
      first = false;
    }
    if (end == std::string::npos) break;
    at = end + 2;
  }
  if (dropped) *text = json::Value::String(std::move(kept));
  return dropped;
}

bool StripResponse(json::Value* response) {
  if (response == nullptr || !response->IsObject()) return false;
  bool changed = StripHeaders(response->Find("headers"), kSetCookieHeaders);
  changed = StripHeaders(response->Find("requestHeaders"), kCredentialHeaders) || changed;
  changed = StripHeaderLines(*response, "headersText", kSetCookieHeaders) || changed;
  changed = StripHeaderLines(*response, "requestHeadersText", kCredentialHeaders) || changed;
  return changed;
}

void Guard::MarkRequestLocked(const std::string& session, const std::string& request) {
  std::set<std::string>& set = net_.marked[session];
  if (set.count(request) != 0) return;
  if (net_.markedCount < kMaxMarked) {
    set.insert(request);
    ++net_.markedCount;
  } else {
    net_.saturated.insert(session);
  }
  if (set.empty()) net_.marked.erase(session);
}

bool Guard::RequestMarkedLocked(const std::string& session, const std::string& request) const {
  if (net_.saturated.count(session) != 0) return true;
  auto it = net_.marked.find(session);
  if (it != net_.marked.end() && it->second.count(request) != 0) return true;
  return !request.empty() && WorldRequestKnownLocked(TargetOfSessionLocked(session), request);
}

ParamsVerdict Guard::RequestEventLocked(const Message& m, json::Value& params) {
  ParamsVerdict out;
  std::string id = TextAt(&params, "requestId");
  json::Value* request = ObjectAt(params, "request");
  json::Value* redirect = ObjectAt(params, "redirectResponse");
  std::string url = TextAt(request, "url");
  std::string redirectURL = TextAt(redirect, "url");
  std::string target = TargetOfSessionLocked(m.sessionId);
  // A request started from a hidden world is a world request: the page
  // sees it only cut down to its origin.
  bool initiatorChanged = stacks_.ScrubInitiatorOf(params);
  if (initiatorChanged) WorldRequestLocked(target, id);
  if ((core_.o().Loaded(url) || core_.o().Loaded(redirectURL) || initiatorChanged) && !id.empty()) {
    MarkRequestLocked(m.sessionId, id);
  }
  if (RequestMarkedLocked(m.sessionId, id)) {
    if (request != nullptr) out.changed = StripHeaders(request->Find("headers"), kCredentialHeaders);
    out.changed = StripResponse(redirect) || out.changed;
  }
  out.changed = out.changed || initiatorChanged;
  return out;
}

ParamsVerdict Guard::ResponseEventLocked(const Message& m, json::Value& params) {
  ParamsVerdict out;
  std::string id = TextAt(&params, "requestId");
  json::Value* response = ObjectAt(params, "response");
  if (core_.o().Loaded(TextAt(response, "url")) && !id.empty()) MarkRequestLocked(m.sessionId, id);
  if (RequestMarkedLocked(m.sessionId, id)) {
    out.changed = StripResponse(response);
  }
  return out;
}

ParamsVerdict Guard::SocketCreatedEventLocked(const Message& m, json::Value& params) {
  ParamsVerdict out;
  std::string id = TextAt(&params, "requestId");
  if (id.empty()) id = TextAt(&params, "transportId");
  std::string url = SocketURL(Trim(TextAt(&params, "url")));
  out.changed = stacks_.ScrubInitiatorOf(params);
  if (out.changed) WorldRequestLocked(TargetOfSessionLocked(m.sessionId), id);
  if ((core_.o().Loaded(url) || out.changed) && !id.empty()) MarkRequestLocked(m.sessionId, id);
  return out;
}

ParamsVerdict Guard::MarkedDropEventLocked(const Message& m, json::Value& params) {
  ParamsVerdict out;
  std::string id = TextAt(&params, "requestId");
  out.keep = !RequestMarkedLocked(m.sessionId, id);
  return out;
}

bool Guard::RequestExtraLocked(json::Value& params, bool strip) const {
  bool removed = FilterAssociated(core_.o(), params, "associatedCookies");
  if (removed || strip) removed = StripHeaders(params.Find("headers"), kCredentialHeaders) || removed;
  return removed;
}

bool Guard::ResponseExtraLocked(json::Value& params, bool strip) const {
  bool changed = FilterAssociated(core_.o(), params, "blockedCookies");
  changed = FilterAssociated(core_.o(), params, "exemptedCookies") || changed;
  if (strip) {
    changed = StripHeaders(params.Find("headers"), kSetCookieHeaders) || changed;
    changed = StripHeaderLines(params, "headersText", kSetCookieHeaders) || changed;
    changed = params.Erase("blockedCookies") || changed;
    changed = params.Erase("exemptedCookies") || changed;
  }
  return changed;
}

ParamsVerdict Guard::PausedEventLocked(const Message& m, json::Value& params) {
  ParamsVerdict out;
  if (std::optional<std::string> unseen = WorldPauseLocked(m, params)) {
    out.keep = false;
    out.send.push_back(std::move(*unseen));
    return out;
  }
  bool intercepted = m.method == "Network.requestIntercepted";
  std::string pause = TextAt(&params, intercepted ? "interceptionId" : "requestId");
  std::string network = TextAt(&params, intercepted ? "requestId" : "networkId");
  clients_.LinkPause(m.sessionId, pause, network);
  json::Value* request = ObjectAt(params, "request");
  if (core_.o().Loaded(TextAt(request, "url"))) {
    net_.handed.erase(RequestKey{m.sessionId, pause});
    if (!pause.empty()) MarkRequestLocked(m.sessionId, pause);
    if (!network.empty()) MarkRequestLocked(m.sessionId, network);
    out.keep = false;
    out.send = SettlePausedLocked(m, params, pause);
    return out;
  }
  if (!pause.empty()) {
    std::uint64_t n = ++net_.pauses;
    RequestKey key{m.sessionId, pause};
    net_.handed[key] = n;
    net_.handedOrder.emplace_back(key, n);
    while (net_.handedOrder.size() > 16384) {
      auto [oldKey, oldN] = net_.handedOrder.front();
      net_.handedOrder.pop_front();
      if (auto it = net_.handed.find(oldKey); it != net_.handed.end() && it->second == oldN) net_.handed.erase(it);
    }
  }
  const json::Value* headers = params.Find("responseHeaders");
  if ((!network.empty() && RequestMarkedLocked(m.sessionId, network)) ||
      (headers != nullptr && NamesProtectedLocked(*headers))) {
    if (!pause.empty()) MarkRequestLocked(m.sessionId, pause);
    if (!network.empty()) MarkRequestLocked(m.sessionId, network);
  }
  if (RequestMarkedLocked(m.sessionId, pause)) {
    out.changed = StripHeaderList(params, "responseHeaders", kSetCookieHeaders);
    out.changed = StripHeaders(params.Find("responseHeaders"), kSetCookieHeaders) || out.changed;
    if (request != nullptr) out.changed = StripHeaders(request->Find("headers"), kCredentialHeaders) || out.changed;
  }
  return out;
}

std::vector<std::string> Guard::SettlePausedLocked(const Message& m, const json::Value& params,
                                                   const std::string& pause) {
  std::vector<std::string> out;
  bool clientOwned = clients_.PauseOwned(RequestKey{m.sessionId, pause});
  json::Value auth = Params({{"response", json::Value::String(clientOwned ? "CancelAuth" : "Default")}});
  bool document = TextAt(&params, "resourceType") == "Document";
  std::string target = TargetOfSessionLocked(m.sessionId);
  std::string frame = TextAt(&params, "frameId");
  auto log = [&](std::string_view what) {
    Logf(fmt::format("cdp: {} target={} session={} frame={}", what, target, m.sessionId, frame));
  };
  bool blocked = false;
  std::string answer;
  if (m.method == "Fetch.authRequired") {
    log("answered an auth challenge from a protected origin without showing it to the page");
    answer = NewCallLocked(m.sessionId, "Fetch.continueWithAuth",
                           Params({{"requestId", json::Value::String(pause)}, {"authChallengeResponse", auth}}), false)
                 .bytes;
  } else if (m.method == "Network.requestIntercepted") {
    log("settled an intercepted request into a protected origin without showing it to the page");
    json::Value p = Params({{"interceptionId", json::Value::String(pause)}});
    if (params.Find("authChallenge") != nullptr) {
      p.Set("authChallengeResponse", auth);
    } else if (document || clientOwned) {
      p.Set("errorReason", json::Value::String("BlockedByClient"));
      blocked = document;
    }
    answer = NewCallLocked(m.sessionId, "Network.continueInterceptedRequest", std::move(p), false).bytes;
  } else if (document || clientOwned) {
    log("failed a document request into a protected origin that a page session paused");
    answer = NewCallLocked(m.sessionId, "Fetch.failRequest",
                           Params({{"requestId", json::Value::String(pause)},
                                   {"errorReason", json::Value::String("BlockedByClient")}}),
                           false)
                 .bytes;
    blocked = document;
  } else {
    log("continued a request into a protected origin without showing it to the page");
    answer = NewCallLocked(m.sessionId, "Fetch.continueRequest", Params({{"requestId", json::Value::String(pause)}}),
                           false)
                 .bytes;
  }
  if (blocked) out = BlockChildLocked(target, frame);
  out.push_back(std::move(answer));
  return out;
}

bool Guard::NamesProtectedLocked(const json::Value& v) const {
  std::vector<const std::string*> texts;
  if (v.IsObject()) {
    for (const auto& m : v.Members()) {
      if (m.value.IsString()) texts.push_back(&m.value.GetString());
    }
  } else if (v.IsArray()) {
    for (const json::Value& e : v.Items()) {
      const json::Value* value = e.IsObject() ? e.Find("value") : nullptr;
      if (value != nullptr && value->IsString()) texts.push_back(&value->GetString());
    }
  } else {
    return false;
  }
  for (const std::string* t : texts) {
    if (core_.o().Loaded(*t) || scrubber_->CutEmbedded(*t, "metadata").has_value()) return true;
  }
  return false;
}

}  // namespace zelk::caps::cdp
