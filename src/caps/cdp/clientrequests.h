// Client-issued requests: once the page changes where a paused request
// goes, the browser follows the new destination and its redirects on its
// own. The guard remembers each such request so that a later hop into a
// protected origin is failed as blocked by the client instead of being
// continued quietly; a destination change that never took effect is
// forgotten again.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/limits.h"

namespace zelk::caps::cdp {

class Sessions;
class NavGuards;

// True for commands that change where a paused request goes.
[[nodiscard]] bool ClientMutation(const Command& c);

class ClientRequests : public GoneListener {
 public:
  // The parts this one reads, and no others.
  // A destination change is tied to the navigation guard of the page's session.
  struct Reads {
    const Sessions& sessions;  // Find, Refused
    const NavGuards& navs;     // OfPageSession
  };
  ClientRequests(Reads r, GoneNotice& gone) : GoneListener(gone), r_(r) {}
  ClientRequests(const ClientRequests&) = delete;
  ClientRequests& operator=(const ClientRequests&) = delete;

  // Forgets what it keeps of a session or target that is gone (gone.h).
  void SessionGone(const std::string& session) ZELK_REQUIRES(kGuardLock) override { ForgetSession(session); }
  void GuardGone(const std::string& target) ZELK_REQUIRES(kGuardLock) override { ForgetTarget(target); }

  // Links a paused request of a page session to its network request.
  void LinkPause(const std::string& session, const std::string& paused, const std::string& network)
      ZELK_REQUIRES(kGuardLock);
  // Files the link of a pause (session, pause id) to a request (target,
  // network id); past the bound only an existing link is rewritten.
  void FileLink(const RequestKey& pause, const RequestKey& request) ZELK_REQUIRES(kGuardLock);
  // The request a pause is linked to.
  [[nodiscard]] std::optional<RequestKey> LinkOf(const RequestKey& pause) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::size_t LinkCount() const ZELK_REQUIRES(kGuardLock) { return links_.size(); }

  // Whether the target's request is followed as a client request.
  [[nodiscard]] bool Owned(const std::string& target, const std::string& request) const ZELK_REQUIRES(kGuardLock);
  // Whether the pause (session, pause id) belongs to a followed request.
  [[nodiscard]] bool PauseOwned(const RequestKey& pause) const ZELK_REQUIRES(kGuardLock);
  // Follows a request as if a destination change of it had taken effect.
  void MarkCommitted(const RequestKey& request) ZELK_REQUIRES(kGuardLock) { requests_[request].committed = true; }
  [[nodiscard]] std::size_t Count() const ZELK_REQUIRES(kGuardLock) { return requests_.size(); }

  // The refusal of a destination change of the paused request, "" to let it
  // through.
  [[nodiscard]] std::string Rule(const Command& c, const std::string& request) const ZELK_REQUIRES(kGuardLock);
  // Counts an admitted destination change against its client request.
  void Note(const std::string& session, std::int64_t id, const Command& c) ZELK_REQUIRES(kGuardLock);
  // The answer to a page command arrived; `failed` when it is an error.
  void Answered(const CallKey& key, bool failed) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::size_t UnansweredCount() const ZELK_REQUIRES(kGuardLock) { return calls_.size(); }

  // The target's navigation guard is forgotten: so are its client requests,
  // their unanswered marks and its pause links.
  void ForgetTarget(const std::string& target) ZELK_REQUIRES(kGuardLock);
  // The session is forgotten: answers to its commands never come.
  void ForgetSession(const std::string& session) ZELK_REQUIRES(kGuardLock);

 private:
  // Destination changes still unanswered, and whether one took effect.
  struct State {
    int pending = 0;
    bool committed = false;
  };

  Reads r_;
  std::map<RequestKey, State> requests_ ZELK_GUARDED_BY(kGuardLock);    // (target, request)
  std::map<CallKey, RequestKey> calls_ ZELK_GUARDED_BY(kGuardLock);     // admitted change to its request
  std::map<RequestKey, RequestKey> links_ ZELK_GUARDED_BY(kGuardLock);  // (session, pause) to (target, request)
};

}  // namespace zelk::caps::cdp
