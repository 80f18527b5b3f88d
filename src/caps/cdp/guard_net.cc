/*
 * Edits Network and Fetch traffic before the page sees it: cookie lists lose cookies that
 * CookieProtected reports, and header objects, header lists and raw header text lose credential or
 * Set-Cookie headers. Network marks requests per session when a URL is Loaded by the origins or an
 * initiator was scrubbed, and marked requests are stripped on every later event with the same id.
 * A pause into a Loaded URL is withheld, and SettlePaused answers it with a command of the guard's
 * own. Pauses the page does see are numbered in handed_ until settled or evicted.
 */
#include "caps/cdp/guard_net.h"

#include <fmt/format.h>

#include <array>

#include "caps/cdp/guard.h"
#include "caps/cdp/scrub.h"
#include "protect/urls.h"

namespace zelk::caps::cdp {
namespace {

// Matched through Named, so "Cookie" and "COOKIE" count as well.
constexpr std::array<std::string_view, 3> kCredentialList = {"cookie", "authorization", "proxy-authorization"};
constexpr std::array<std::string_view, 2> kSetCookieList = {"set-cookie", "set-cookie2"};

// ASCII fold only: A to Z are lowered, other bytes must match exactly, and different lengths never
// match.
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

// Trims spaces, tabs, CR and LF at both ends; other whitespace stays.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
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

// A non-array is returned unchanged; in an array, object cookies that CookieProtected reports are
// dropped, and everything else, non-objects included, is kept in order.
json::Value FilterCookies(const protect::Origins& o, const json::Value& v) {
  if (!v.IsArray()) return v;
  json::Value out = json::Value::Array();
  for (const json::Value& c : v.Items()) {
    if (c.IsObject() && CookieProtected(o, &c)) continue;
    out.Push(c);
  }
  return out;
}

// For lists whose entries wrap a cookie under "cookie": the list is rewritten in place without
// protected entries, and the result tells whether any went. A missing or non-array key leaves the
// object untouched.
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

// Erases in place the members whose key matches; a null or non-object value gives false.
bool StripHeaders(json::Value* headers, std::span<const std::string_view> names) {
  if (headers == nullptr || !headers->IsObject()) return false;
  auto& members = headers->MutableMembers();
  std::size_t before = members.size();
  std::erase_if(members, [&](const auto& m) { return Named(m.key, names); });
  return members.size() != before;
}

// For an array of {name, value} entries; an entry without a string name reads as the empty name
// and is kept.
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

// Response headers lose Set-Cookie and the echoed request headers lose credentials, in object and
// text form. Each strip is called before "|| changed", so an earlier true never skips a later
// strip.
bool StripResponse(json::Value* response) {
  if (response == nullptr || !response->IsObject()) return false;
  bool changed = StripHeaders(response->Find("headers"), kSetCookieHeaders);
  changed = StripHeaders(response->Find("requestHeaders"), kCredentialHeaders) || changed;
  changed = StripHeaderLines(*response, "headersText", kSetCookieHeaders) || changed;
  changed = StripHeaderLines(*response, "requestHeadersText", kCredentialHeaders) || changed;
  return changed;
}

// Inserts while the total across sessions is below kMaxMarked; past that, the whole session turns
// saturated, and Marked then treats each of its requests as marked. The final erase removes the
// empty set that operator[] created when nothing was inserted.
void Network::Mark(const std::string& session, const std::string& request) {
  std::set<std::string>& set = marked_[session];
  if (set.count(request) != 0) return;
  if (markedCount_ < kMaxMarked) {
    set.insert(request);
    ++markedCount_;
  } else {
    saturated_.insert(session);
  }
  if (set.empty()) marked_.erase(session);
}

// The gate is asked only for a non-empty id, using the target that the session maps to.
bool Network::Marked(const std::string& session, const std::string& request) const {
  if (saturated_.count(session) != 0) return true;
  auto it = marked_.find(session);
  if (it != marked_.end() && it->second.count(request) != 0) return true;
  return !request.empty() && r_.gate.Known(r_.sessions.TargetIdOf(session), request);
}

// Marks the request when its URL or its redirect response's URL is Loaded, or when its initiator
// was scrubbed. Then any request marked now or by an earlier event loses its credential headers,
// and its redirect response is stripped.
ParamsVerdict Network::RequestEvent(const Message& m, json::Value& params) {
  ParamsVerdict out;
  std::string id = TextAt(&params, "requestId");
  json::Value* request = ObjectAt(params, "request");
  json::Value* redirect = ObjectAt(params, "redirectResponse");
  std::string url = TextAt(request, "url");
  std::string redirectURL = TextAt(redirect, "url");
  std::string target = r_.sessions.TargetIdOf(m.sessionId);
  // A request started from a hidden world is a world request: the page
  // sees it only cut down to its origin.
  bool initiatorChanged = r_.stacks.ScrubInitiatorOf(params);
  if (initiatorChanged) r_.gate.WorldRequest(target, id);
  if ((r_.core.o().Loaded(url) || r_.core.o().Loaded(redirectURL) || initiatorChanged) && !id.empty()) {
    Mark(m.sessionId, id);
  }
  if (Marked(m.sessionId, id)) {
    if (request != nullptr) out.changed = StripHeaders(request->Find("headers"), kCredentialHeaders);
    out.changed = StripResponse(redirect) || out.changed;
  }
  out.changed = out.changed || initiatorChanged;
  return out;
}

ParamsVerdict Network::ResponseEvent(const Message& m, json::Value& params) {
  ParamsVerdict out;
  std::string id = TextAt(&params, "requestId");
  json::Value* response = ObjectAt(params, "response");
  if (r_.core.o().Loaded(TextAt(response, "url")) && !id.empty()) Mark(m.sessionId, id);
  if (Marked(m.sessionId, id)) {
    out.changed = StripResponse(response);
  }
  return out;
}

// Falls back to transportId when requestId is missing or not a string; the trimmed URL is mapped
// from ws/wss before the origins judge it. It only marks, editing nothing but the initiator.
ParamsVerdict Network::SocketCreatedEvent(const Message& m, json::Value& params) {
  ParamsVerdict out;
  std::string id = TextAt(&params, "requestId");
  if (id.empty()) id = TextAt(&params, "transportId");
  std::string url = SocketURL(Trim(TextAt(&params, "url")));
  out.changed = r_.stacks.ScrubInitiatorOf(params);
  if (out.changed) r_.gate.WorldRequest(r_.sessions.TargetIdOf(m.sessionId), id);
  if ((r_.core.o().Loaded(url) || out.changed) && !id.empty()) Mark(m.sessionId, id);
  return out;
}

// A marked request's event is dropped whole, not edited.
ParamsVerdict Network::MarkedDropEvent(const Message& m, json::Value& params) {
  ParamsVerdict out;
  std::string id = TextAt(&params, "requestId");
  out.keep = !Marked(m.sessionId, id);
  return out;
}

// Protected associated cookies are always filtered; credential headers go only when some cookie
// went or the caller passes strip.
bool Network::RequestExtra(json::Value& params, bool strip) const {
  bool removed = FilterAssociated(r_.core.o(), params, "associatedCookies");
  if (removed || strip) removed = StripHeaders(params.Find("headers"), kCredentialHeaders) || removed;
  return removed;
}

// Without strip, only protected cookies leave the blocked and exempted lists; with it, Set-Cookie
// headers go in both forms and both lists are erased whole.
bool Network::ResponseExtra(json::Value& params, bool strip) const {
  bool changed = FilterAssociated(r_.core.o(), params, "blockedCookies");
  changed = FilterAssociated(r_.core.o(), params, "exemptedCookies") || changed;
  if (strip) {
    changed = StripHeaders(params.Find("headers"), kSetCookieHeaders) || changed;
    changed = StripHeaderLines(params, "headersText", kSetCookieHeaders) || changed;
    changed = params.Erase("blockedCookies") || changed;
    changed = params.Erase("exemptedCookies") || changed;
  }
  return changed;
}

// Serves Fetch pauses and the retired Network.requestIntercepted, whose pause id is interceptionId
// and network id requestId. A pause the gate claims is swapped for the gate's message. A Loaded
// URL is settled by the guard unseen, its old handing dropped. Any other pause is handed, and both
// ids are marked when the network request is marked or the response headers name something
// protected.
ParamsVerdict Network::PausedEvent(const Message& m, json::Value& params) {
  ParamsVerdict out;
  if (std::optional<std::string> unseen = r_.gate.WorldPause(m, params)) {
    out.keep = false;
    out.send.push_back(std::move(*unseen));
    return out;
  }
  bool intercepted = m.method == "Network.requestIntercepted";
  std::string pause = TextAt(&params, intercepted ? "interceptionId" : "requestId");
  std::string network = TextAt(&params, intercepted ? "requestId" : "networkId");
  r_.clients.LinkPause(m.sessionId, pause, network);
  json::Value* request = ObjectAt(params, "request");
  if (r_.core.o().Loaded(TextAt(request, "url"))) {
    handed_.erase(RequestKey{m.sessionId, pause});
    if (!pause.empty()) Mark(m.sessionId, pause);
    if (!network.empty()) Mark(m.sessionId, network);
    out.keep = false;
    out.send = SettlePaused(m, params, pause);
    return out;
  }
  if (!pause.empty()) Hand(RequestKey{m.sessionId, pause});
  const json::Value* headers = params.Find("responseHeaders");
  if ((!network.empty() && Marked(m.sessionId, network)) || (headers != nullptr && NamesProtected(*headers))) {
    if (!pause.empty()) Mark(m.sessionId, pause);
    if (!network.empty()) Mark(m.sessionId, network);
  }
  // Both helpers run because responseHeaders may be an array of entries or an object; each leaves
  // the other form untouched.
  if (Marked(m.sessionId, pause)) {
    out.changed = StripHeaderList(params, "responseHeaders", kSetCookieHeaders);
    out.changed = StripHeaders(params.Find("responseHeaders"), kSetCookieHeaders) || out.changed;
    if (request != nullptr) out.changed = StripHeaders(request->Find("headers"), kCredentialHeaders) || out.changed;
  }
  return out;
}

// An auth challenge gets CancelAuth when a client owns the pause, else Default. Otherwise a
// document or client-owned pause fails with BlockedByClient and any other continues. A retired
// interception carrying a challenge gets the auth answer even for a document, so it is not
// blocked. Only a blocked document blocks its frame, and those messages precede the answer.
std::vector<std::string> Network::SettlePaused(const Message& m, const json::Value& params, const std::string& pause) {
  std::vector<std::string> out;
  bool clientOwned = r_.clients.PauseOwned(RequestKey{m.sessionId, pause});
  json::Value auth = Params({{"response", json::Value::String(clientOwned ? "CancelAuth" : "Default")}});
  bool document = TextAt(&params, "resourceType") == "Document";
  std::string target = r_.sessions.TargetIdOf(m.sessionId);
  std::string frame = TextAt(&params, "frameId");
  auto log = [&](std::string_view what) {
    r_.core.Log(fmt::format("cdp: {} target={} session={} frame={}", what, target, m.sessionId, frame));
  };
  bool blocked = false;
  std::string answer;
  if (m.method == "Fetch.authRequired") {
    log("answered an auth challenge from a protected origin without showing it to the page");
    answer = r_.calls
                 .New(m.sessionId, "Fetch.continueWithAuth",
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
    answer = r_.calls.Send(m.sessionId, "Network.continueInterceptedRequest", std::move(p));
  } else if (document || clientOwned) {
    log("failed a document request into a protected origin that a page session paused");
    answer = r_.calls
                 .New(m.sessionId, "Fetch.failRequest",
                      Params({{"requestId", json::Value::String(pause)},
                              {"errorReason", json::Value::String("BlockedByClient")}}),
                      false)
                 .bytes;
    blocked = document;
  } else {
    log("continued a request into a protected origin without showing it to the page");
    answer =
        r_.calls.New(m.sessionId, "Fetch.continueRequest", Params({{"requestId", json::Value::String(pause)}}), false)
            .bytes;
  }
  if (blocked) out = r_.targets.BlockChild(target, frame);
  out.push_back(std::move(answer));
  return out;
}

// Reads string values of a header object, or the "value" of each array entry; one Loaded or for
// which CutEmbedded returns a value counts. Other JSON types count as nothing.
bool Network::NamesProtected(const json::Value& v) const {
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
    if (r_.core.o().Loaded(*t) || r_.core.scrubber().CutEmbedded(*t, "metadata").has_value()) return true;
  }
  return false;
}

// Numbers start at 1, so 0 from Handed means not handed. Beyond kMaxHanded the oldest is evicted,
// but its map entry goes only if the number still matches, so a key handed again survives.
std::uint64_t Network::Hand(const RequestKey& pause) {
  std::uint64_t n = ++pauses_;
  handed_[pause] = n;
  handedOrder_.emplace_back(pause, n);
  while (handedOrder_.size() > kMaxHanded) {
    auto [oldKey, oldN] = handedOrder_.front();
    handedOrder_.pop_front();
    if (auto it = handed_.find(oldKey); it != handed_.end() && it->second == oldN) handed_.erase(it);
  }
  return n;
}

std::uint64_t Network::Handed(const RequestKey& pause) const {
  auto it = handed_.find(pause);
  return it == handed_.end() ? 0 : it->second;
}

// A linear search by number; the stale handedOrder_ entry is harmless because eviction checks the
// number.
void Network::Settled(std::uint64_t pause) {
  for (auto h = handed_.begin(); h != handed_.end(); ++h) {
    if (h->second == pause) {
      handed_.erase(h);
      return;
    }
  }
}

// Returns the session's marks to the shared count and lifts its saturation.
void Network::ForgetMarks(const std::string& session) {
  if (auto m = marked_.find(session); m != marked_.end()) {
    markedCount_ -= m->second.size();
    marked_.erase(m);
  }
  saturated_.erase(session);
}

// handedOrder_ keeps its entries; on eviction they find no map entry and remove nothing.
void Network::ForgetHanded(const std::string& session) {
  std::erase_if(handed_, [&session](const auto& e) { return e.first.session == session; });
}

}  // namespace zelk::caps::cdp
