// Navigation guards: a private DevTools session per page-like or worker
// target through which the guard sees, and fails, every document load into
// a protected origin before the page's own sessions do; the confirmation of
// a target's document when the guard cannot be sure which one it shows;
// and the sessions the page names before the browser announced them, whose
// commands wait until they are known or their bound runs out.
//
// This part holds the record of those guards (each target's guard, found
// by target or by its own session, and the entries of unknown sessions)
// and runs their steps: attaching and arming a guard and reading its
// session's events (navguard.cc), confirming a target's document
// (targetguard.cc), progress and the waits of unknown sessions (hold.cc),
// and the command rules that need a guard ready (guard_page.cc).
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/rooms.h"
#include "caps/cdp/scrub.h"

namespace zelk::caps::cdp {

// What the navigation part records.
struct NavRecord {
  std::map<std::string, std::shared_ptr<NavGuard>> navTargets;   // by target
  std::map<std::string, std::shared_ptr<NavGuard>> navSessions;  // by the guard's own session
  // Sessions commands named before the browser announced them.
  std::map<std::string, std::shared_ptr<NavGuard>> unknown;
  std::uint64_t confirmSerial = 0;
  std::vector<std::string> patterns;  // raw JSON interception patterns
};

class NavGuards {
 public:
  // `o` gives the interception patterns of the protected documents.
  NavGuards(Rooms& r, const protect::Origins& o);
  NavGuards(const NavGuards&) = delete;
  NavGuards& operator=(const NavGuards&) = delete;

  // The target's guard, or the guard whose own session this is; null when
  // none.
  [[nodiscard]] std::shared_ptr<NavGuard> OfTarget(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::shared_ptr<NavGuard> OfSession(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  // The guard of the target a page session is on; null when none.
  [[nodiscard]] std::shared_ptr<NavGuard> OfPageSession(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  // Whether `nt` is still its target's guard.
  [[nodiscard]] bool Current(const std::shared_ptr<NavGuard>& nt) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool Empty() const ZELK_REQUIRES(kGuardLock) { return rec_.navTargets.empty(); }
  // Every target's guard, by target.
  [[nodiscard]] const std::map<std::string, std::shared_ptr<NavGuard>>& All() const ZELK_REQUIRES(kGuardLock) {
    return rec_.navTargets;
  }
  // The serial of a new confirmation, never reused.
  std::uint64_t NextConfirmSerial() ZELK_REQUIRES(kGuardLock) { return ++rec_.confirmSerial; }
  [[nodiscard]] const std::vector<std::string>& Patterns() const ZELK_REQUIRES(kGuardLock) { return rec_.patterns; }

  // Settles ready every unknown session that has come to be known.
  void ResolveUnknown() ZELK_REQUIRES(kGuardLock);
  // The reason an unknown session's wait failed, or "".
  [[nodiscard]] std::string UnknownReason(const std::string& session) const ZELK_REQUIRES(kGuardLock);

  // --- Guards (navguard.cc) ------------------------------------------------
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

  // --- Command rules (guard_page.cc) -----------------------------------------
  // A command may not name a session the guard has never heard of.
  [[nodiscard]] std::string UnknownRule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // A command on a page or worker waits for, or is refused without, a ready
  // navigation guard and a confirmed document.
  [[nodiscard]] std::string Rule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // A session on a protected error page may only navigate away.
  [[nodiscard]] std::string ErrorPageRule(const Command& c) const ZELK_REQUIRES(kGuardLock);

  // --- Target confirmation (targetguard.cc) ---------------------------------
  void BeginConfirm(NavGuard& nt) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> ConfirmTarget(const std::shared_ptr<NavGuard>& nt) ZELK_REQUIRES(kGuardLock);
  std::vector<std::string> ConfirmedTarget(const std::shared_ptr<NavGuard>& nt, std::uint64_t serial,
                                           std::uint64_t revision, const Message& answer) ZELK_REQUIRES(kGuardLock);

  // --- Progress and unknown sessions (hold.cc) --------------------------------
  // Stamps progress of the unknown session or navigation guard the browser
  // message belongs to.
  void Progress(const Message& m) ZELK_REQUIRES(kGuardLock);
  void Moved(NavGuard& nt, std::chrono::steady_clock::time_point now) ZELK_REQUIRES(kGuardLock);
  // What a command on the session waits for before it is judged; null: no
  // wait. A session never heard of gets an unknown entry on first use.
  std::shared_ptr<base::Signal> SessionWait(const std::string& session) ZELK_REQUIRES(kGuardLock);

  // The whole record, for the guard's steps and its tests.
  NavRecord& State() ZELK_REQUIRES(kGuardLock) { return rec_; }
  [[nodiscard]] const NavRecord& State() const ZELK_REQUIRES(kGuardLock) { return rec_; }

 private:
  Rooms& r_;
  NavRecord rec_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
