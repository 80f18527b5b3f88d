// Client-issued requests: once the page changes where a paused request
// goes, the browser follows the new destination and its redirects on its
// own. The guard remembers each such request so that a later hop into a
// protected origin is failed as blocked by the client instead of being
// continued quietly; a destination change that never took effect is
// forgotten again.
#include <algorithm>

#include "caps/cdp/guard.h"

namespace zelk::caps::cdp {

void Guard::LinkPauseLocked(const std::string& session, const std::string& paused, const std::string& network) {
  const Session* s = SessionLocked(session);
  if (s == nullptr || paused.empty() || network.empty()) return;
  RequestKey key{session, paused};
  // Past the bound a new pause stays unlinked, so a destination change on it
  // is refused; an existing link may still be rewritten.
  if (net_.pauseLinks.count(key) == 0 && net_.pauseLinks.size() >= kMaxPauseLinks) return;
  net_.pauseLinks[key] = RequestKey{s->target, network};
}

bool Guard::ClientOwnedLocked(const std::string& target, const std::string& request) const {
  return !request.empty() && ev_.clientRequests.count(RequestKey{target, request}) != 0;
}

void Guard::NoteClientRequestLocked(const std::string& session, std::int64_t id, const Command& c) {
  if (!ClientMutation(c)) return;
  auto link = net_.pauseLinks.find(RequestKey{session, c.Str("requestId")});
  if (link == net_.pauseLinks.end() || link->second.request.empty()) return;
  ++ev_.clientRequests[link->second].pending;
  ev_.clientCalls[CallKey{session, id}] = link->second;
}

void Guard::ClientRequestAnsweredLocked(const std::string& session, std::int64_t id, bool failed) {
  auto mark = ev_.clientCalls.find(CallKey{session, id});
  if (mark == ev_.clientCalls.end()) return;
  RequestKey key = mark->second;
  ev_.clientCalls.erase(mark);
  auto state = ev_.clientRequests.find(key);
  if (state == ev_.clientRequests.end()) return;
  ClientRequestState& s = state->second;
  --s.pending;
  s.committed = s.committed || !failed;
  // A request whose every destination change failed goes where it went
  // before: nothing of it needs following.
  if (s.pending <= 0 && !s.committed) ev_.clientRequests.erase(state);
}

void Guard::ForgetClientTargetLocked(const std::string& target) {
  std::erase_if(ev_.clientRequests, [&](const auto& e) { return e.first.session == target; });
  // A mark left behind would count a late answer against a client request
  // of the same ids filed anew.
  std::erase_if(ev_.clientCalls, [&](const auto& e) { return e.second.session == target; });
  std::erase_if(net_.pauseLinks, [&](const auto& e) { return e.second.session == target; });
}

void Guard::ForgetClientCallsLocked(const std::string& session) {
  // The answers will never come. The client requests keep their pending
  // counts, so they stay followed until their target's guard is forgotten.
  std::erase_if(ev_.clientCalls, [&](const auto& e) { return e.first.session == session; });
}

}  // namespace zelk::caps::cdp
