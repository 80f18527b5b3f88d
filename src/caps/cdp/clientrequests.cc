#include "caps/cdp/clientrequests.h"

#include <algorithm>
#include <cmath>

#include "caps/cdp/guard.h"

namespace zelk::caps::cdp {
namespace {

constexpr std::string_view kRefused =
    "zelk can't classify every redirect of this client-issued request before sending it";

}  // namespace

bool ClientMutation(const Command& c) {
  if (c.method == "Fetch.continueRequest") return c.Param("url") != nullptr;
  if (c.method == "Fetch.continueWithAuth") return true;
  if (c.method != "Fetch.fulfillRequest" && c.method != "Fetch.continueResponse") return false;
  if (const json::Value* code = c.Param("responseCode"); code != nullptr) {
    // The browser reads the code as a whole number: 399.5 is 399.
    std::optional<double> n = code->Float64();
    if (n && std::trunc(*n) >= 300 && std::trunc(*n) <= 399) return true;
  }
  if (c.Param("binaryResponseHeaders") != nullptr) return true;
  if (const json::Value* headers = c.Param("responseHeaders"); headers != nullptr) {
    for (const json::Value& h : headers->Items()) {
      const json::Value* name = h.Find("name");
      if (name == nullptr || !name->IsString()) continue;
      std::string lower = name->GetString();
      for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      if (lower == "location") return true;
    }
  }
  return false;
}

void ClientRequests::LinkPause(const std::string& session, const std::string& paused, const std::string& network) {
  const Session* s = r_.sessions.Find(session);
  if (s == nullptr || paused.empty() || network.empty()) return;
  FileLink(RequestKey{session, paused}, RequestKey{s->target, network});
}

void ClientRequests::FileLink(const RequestKey& pause, const RequestKey& request) {
  // Past the bound a new pause stays unlinked, so a destination change on it
  // is refused; an existing link may still be rewritten.
  if (links_.count(pause) == 0 && links_.size() >= kMaxPauseLinks) return;
  links_[pause] = request;
}

std::optional<RequestKey> ClientRequests::LinkOf(const RequestKey& pause) const {
  auto it = links_.find(pause);
  return it == links_.end() ? std::nullopt : std::optional<RequestKey>(it->second);
}

bool ClientRequests::Owned(const std::string& target, const std::string& request) const {
  return !request.empty() && requests_.count(RequestKey{target, request}) != 0;
}

bool ClientRequests::PauseOwned(const RequestKey& pause) const {
  auto link = links_.find(pause);
  return link != links_.end() && requests_.count(link->second) != 0;
}

std::string ClientRequests::Rule(const Command& c, const std::string& request) const {
  if (!ClientMutation(c)) return {};
  const Session* s = r_.sessions.Find(c.session);
  if (s == nullptr || r_.sessions.Refused(c.session)) return std::string(kRefused);
  std::shared_ptr<NavGuard> nav = r_.navs.OfPageSession(c.session);
  if (!nav || !nav->done || nav->failed || nav->worker || nav->documentsOnly) return std::string(kRefused);
  auto link = links_.find(RequestKey{c.session, request});
  if (link == links_.end() || link->second.request.empty() || link->second.session != s->target) {
    return std::string(kRefused);
  }
  if (requests_.count(link->second) == 0 && requests_.size() >= kMaxClientRequests) return std::string(kRefused);
  return {};
}

void ClientRequests::Note(const std::string& session, std::int64_t id, const Command& c) {
  if (!ClientMutation(c)) return;
  auto link = links_.find(RequestKey{session, c.Str("requestId")});
  if (link == links_.end() || link->second.request.empty()) return;
  ++requests_[link->second].pending;
  calls_[CallKey{session, id}] = link->second;
}

void ClientRequests::Answered(const CallKey& key, bool failed) {
  auto mark = calls_.find(key);
  if (mark == calls_.end()) return;
  RequestKey request = mark->second;
  calls_.erase(mark);
  auto state = requests_.find(request);
  if (state == requests_.end()) return;
  State& s = state->second;
  --s.pending;
  s.committed = s.committed || !failed;
  // A request whose every destination change failed goes where it went
  // before: nothing of it needs following.
  if (s.pending <= 0 && !s.committed) requests_.erase(state);
}

void ClientRequests::ForgetTarget(const std::string& target) {
  std::erase_if(requests_, [&](const auto& e) { return e.first.session == target; });
  // A mark left behind would count a late answer against a client request
  // of the same ids filed anew.
  std::erase_if(calls_, [&](const auto& e) { return e.second.session == target; });
  std::erase_if(links_, [&](const auto& e) { return e.second.session == target; });
}

void ClientRequests::ForgetSession(const std::string& session) {
  // The answers will never come. The client requests keep their pending
  // counts, so they stay followed until their target's guard is forgotten.
  std::erase_if(calls_, [&](const auto& e) { return e.first.session == session; });
}

}  // namespace zelk::caps::cdp
