// Navigation guards: a private DevTools session per page-like or worker
// target through which the guard sees, and fails, every document load into
// a protected origin before the page's own sessions do, and the
// confirmation of a target's document when the guard cannot be sure which
// one it shows (an error page, an empty or inherited document, a URL that
// does not parse): it reads the frame tree and confirms the document, marks
// the target protected, or refuses the target's commands.
//
// This part runs the guards' steps: attaching and arming a guard, reading
// its session's events, confirming a target's document, and the command
// rules that need a guard ready. Their record is the navigation record
// (navtable.h).
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/navtable.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/scrub.h"

namespace zelk::caps::cdp {

class GuardCore;
class Targets;
class Sessions;
class NavTable;
class Calls;
class ClientRequests;
class DocumentsOnly;
class History;
class Frames;

class NavGuards : public GoneListener {
 public:
  // The parts this one reads, and no others.
  // Navigation guards drive the confirmation of targets (Targets calls
  // BeginConfirm and ConfirmTarget here) and read the documents, frames and
  // history checks they wait on.
  struct Reads {
    const GuardCore& core;          // origins, bounds, clock, log
    Targets& targets;               // BlockChild, Find, Protect
    const Sessions& sessions;       // Find
    NavTable& navTable;             // the record of guards
    Calls& calls;                   // New, Callback
    const ClientRequests& clients;  // Owned
    DocumentsOnly& documents;       // FetchStep, ReadFrames, RereadFrames
    History& history;               // Initial
    const Frames& frames;           // OrdinaryParent, ParentReason
  };
  NavGuards(Reads r, GoneNotice& gone) : GoneListener(gone), r_(r), gone_(gone) {}
  NavGuards(const NavGuards&) = delete;
  NavGuards& operator=(const NavGuards&) = delete;

  // Forgets what it keeps of a session or target that is gone (gone.h).
  void TargetGone(const std::string& target) ZELK_REQUIRES(kGuardLock) override { Forget(target); }

  // The guard of the target a page session is on; null when none.
  [[nodiscard]] std::shared_ptr<NavGuard> OfPageSession(const std::string& session) const ZELK_REQUIRES(kGuardLock);

  // --- Guards --------------------------------------------------------------------
  // Starts the target's navigation guard; the attach command, or nothing.
  std::vector<std::string> Touch(const std::string& id, const std::string& type) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> Attached(const std::shared_ptr<NavGuard>& nt, const Message& answer)
      ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> Step(const std::shared_ptr<NavGuard>& nt, const Message& answer) ZELK_REQUIRES(kGuardLock);
  // Every event on the guard's own session, main-frame commits seen on the
  // page's sessions, and confirmation replays.
  std::vector<std::string> Event(const std::shared_ptr<NavGuard>& nt, const Message& m) ZELK_REQUIRES(kGuardLock);
  void Commit(NavGuard& nt, const Message& m) ZELK_REQUIRES(kGuardLock);
  // The relay's browser session saw a session detach.
  void Detached(const std::string& session) ZELK_REQUIRES(kGuardLock);
  // Lets go of a shared worker's guard whose worker ended.
  std::vector<std::string> Release(const std::shared_ptr<NavGuard>& nt) ZELK_REQUIRES(kGuardLock);
  // The target is gone: its guard fails and is forgotten.
  void Forget(const std::string& target) ZELK_REQUIRES(kGuardLock);
  // The session shows the browser's error page for a protected URL.
  [[nodiscard]] bool ErrorPageSession(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  // The URLs the session's page failed to load, in the forms the scrubber
  // looks for.
  [[nodiscard]] std::vector<FailedForm> FailedForms(const std::string& session) const ZELK_REQUIRES(kGuardLock);

  // Fails every guard and confirmation past the guard's bounds at `now`,
  // the relay having been away from the browser for `away` by then.
  void Watch(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds away) ZELK_REQUIRES(kGuardLock);

  // --- Command rules -----------------------------------------------------------
  // A command on a page or worker waits for, or is refused without, a ready
  // navigation guard and a confirmed document.
  [[nodiscard]] std::string Rule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // A session on a protected error page may only navigate away.
  [[nodiscard]] std::string ErrorPageRule(const Command& c) const ZELK_REQUIRES(kGuardLock);

  // --- Target confirmation -------------------------------------------------------
  void BeginConfirm(NavGuard& nt) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> ConfirmTarget(const std::shared_ptr<NavGuard>& nt) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> ConfirmedTarget(const std::shared_ptr<NavGuard>& nt, std::uint64_t serial,
                                           std::uint64_t revision, const Message& answer) ZELK_REQUIRES(kGuardLock);

  // The navigation record (navtable.h), for the guard's tests.
  NavRecord& State() ZELK_REQUIRES(kGuardLock);

 private:
  Reads r_;
  GoneNotice& gone_;
};

// Events a protected error page still passes: those of its navigations.
[[nodiscard]] bool ErrorPageEvent(std::string_view method);

}  // namespace zelk::caps::cdp
