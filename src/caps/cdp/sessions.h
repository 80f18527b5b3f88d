// Sessions: every DevTools session of the browser the guard knows of, and
// how the page may see it. A session is shown (the page may use it), hidden
// (auto-attached onto a protected target and detached unseen), or refused
// (its target became protected after the page saw it); a browser-level
// session may use the browser's own domains. The guard also keeps the
// browser contexts the page made, whose cookies and permissions are the
// page's own, and the sessions it has forgotten, so a late command on one
// is refused instead of waited on.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"

namespace zelk::caps::cdp {

class GuardCore;
class Targets;
class NavTable;
class Calls;
class HeldSessions;

// What the session part records.
struct SessionRecord {
  std::map<std::string, Session> sessions;  // shown to the page
  std::set<std::string> hidden;
  BoundedSet refused{kMaxRefused};
  std::set<std::string> browserSessions;
  std::set<std::string> ownContexts;  // browser contexts the page made
  BoundedSet gone{kMaxGone};
};

class Sessions {
 public:
  // The parts this one reads, and no others.
  // Sessions and targets read each other: a session is judged by its
  // target (Targets::Find, Protected), and a target's verdict hides, refuses
  // or resumes its sessions (Targets calls HideAndDetach, RefuseTarget and
  // Resume here). A session held or guarded elsewhere is still known
  // (HeldSessions::Holds, NavTable::OfSession).
  struct Reads {
    const GuardCore& core;     // log, the relay session
    const Targets& targets;    // Find, Protected
    const NavTable& navTable;  // OfSession
    Calls& calls;              // New: detach and resume commands
    const HeldSessions& held;  // Holds
  };
  Sessions(Reads r, GoneNotice& gone) : r_(r), gone_(gone) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // A session shown to the page; null when there is none.
  [[nodiscard]] const Session* Find(const std::string& id) const ZELK_REQUIRES(kGuardLock);
  // The target a shown session is on: its record, or null; its id, or "".
  [[nodiscard]] std::shared_ptr<Target> TargetOf(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::string TargetIdOf(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  // The id of the target a shown session is on when that target has a
  // record, else "".
  [[nodiscard]] std::string RecordedTargetIdOf(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  // The type of the session's target, or of the session when its target
  // has no record; "" for a session not shown.
  [[nodiscard]] std::string TypeOf(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  // Shows the session to the page; a browser target's session is
  // browser-level.
  void Register(const std::string& id, const Target& t, const std::string& parent, bool waiting)
      ZELK_REQUIRES(kGuardLock);
  // The page learnt of a browser-level session or made a browser context.
  void AddBrowserSession(const std::string& id) ZELK_REQUIRES(kGuardLock);
  void AddOwnContext(const std::string& ctx) ZELK_REQUIRES(kGuardLock);

  // No session, or a browser-level one: the browser's own domains apply.
  [[nodiscard]] bool BrowserLevel(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  // A browser context the page made itself ("" is none).
  [[nodiscard]] bool OwnContext(const std::string& ctx) const ZELK_REQUIRES(kGuardLock);
  // Anything at all is known of the session, hidden, held or the guard's.
  [[nodiscard]] bool Known(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  // The page may not use the session: it is hidden, refused, held, the
  // guard's own, or its target is protected.
  [[nodiscard]] bool Refused(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  // Forgotten already: it will not be announced again.
  [[nodiscard]] bool Gone(const std::string& session) const ZELK_REQUIRES(kGuardLock) { return rec_.gone.Has(session); }

  // Hides a session from the page; Unhide answers whether it was hidden.
  void Hide(const std::string& session) ZELK_REQUIRES(kGuardLock) { rec_.hidden.insert(session); }
  bool Unhide(const std::string& session) ZELK_REQUIRES(kGuardLock) { return rec_.hidden.erase(session) != 0; }
  [[nodiscard]] bool Hidden(const std::string& session) const ZELK_REQUIRES(kGuardLock) {
    return rec_.hidden.count(session) != 0;
  }
  // Hides an auto-attached session on a protected target and detaches it
  // from `parent`, letting it run first if it waits for the debugger.
  // Gives commands for the browser.
  std::vector<std::string> HideAndDetach(const std::string& session, const std::string& parent,
                                         const std::string& target, bool waiting) ZELK_REQUIRES(kGuardLock);
  // The command that lets a session waiting for the debugger run; its
  // answer is only logged.
  std::string Resume(const std::string& session, const std::string& target) ZELK_REQUIRES(kGuardLock);
  // Refuses every shown session on the target not refused yet; gives them.
  std::vector<Session> RefuseTarget(const std::string& target) ZELK_REQUIRES(kGuardLock);

  // The session ended: it and everything every part keeps for it go.
  void Forget(const std::string& id) ZELK_REQUIRES(kGuardLock);

  // The whole record, for the guard's tests.
  SessionRecord& State() ZELK_REQUIRES(kGuardLock) { return rec_; }

 private:
  Reads r_;
  GoneNotice& gone_;
  SessionRecord rec_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
