// Navigation guards: a private DevTools session per page-like or worker
// target through which the guard sees, and fails, every document load into
// a protected origin before the page's own sessions do; the confirmation of
// a target's document when the guard cannot be sure which one it shows;
// and the sessions the page names before the browser announced them, whose
// commands wait until they are known or their bound runs out.
//
// This part holds the record of those guards: each target's guard, found
// by target or by its own session, and the entries of unknown sessions.
// The guard's steps themselves (navguard.cc, targetguard.cc, hold.cc) run
// as the guard's members over this record.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/rooms.h"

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

  // The whole record, for the guard's steps and its tests.
  NavRecord& State() ZELK_REQUIRES(kGuardLock) { return rec_; }
  [[nodiscard]] const NavRecord& State() const ZELK_REQUIRES(kGuardLock) { return rec_; }

 private:
  Rooms& r_;
  NavRecord rec_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
