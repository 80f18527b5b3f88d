// The record of the navigation guards: each page-like or worker target's
// guard, found by its target or by the guard's own session; the entries of
// sessions commands named before the browser announced them; and the
// progress stamps the watchdog reads of both. The navigation guards
// themselves (navguard.h) and the waits of unknown sessions (unknown.h) fill
// it; every part that asks after a target's guard reads it here.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "caps/cdp/guard_core.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"

namespace zelk::caps::cdp {

// The entry of a session commands named before the browser announced it:
// what those commands wait on, and the stamps the watchdog bounds it by.
struct UnknownWait {
  bool done = false;
  bool failed = false;
  std::string reason;  // why the wait failed
  std::shared_ptr<base::Signal> ready;
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point progress{};
  std::chrono::nanoseconds awayAt{0};
  // Settles once.
  void Settle(bool f) {
    if (done) return;
    done = true;
    failed = f;
    if (ready) ready->Close();
  }
};

// What the navigation record holds.
struct NavRecord {
  std::map<std::string, std::shared_ptr<NavGuard>> navTargets;   // by target
  std::map<std::string, std::shared_ptr<NavGuard>> navSessions;  // by the guard's own session
  // Sessions commands named before the browser announced them.
  std::map<std::string, std::shared_ptr<UnknownWait>> unknown;
  std::uint64_t confirmSerial = 0;
  std::vector<std::string> patterns;  // raw JSON interception patterns
};

class NavTable {
 public:
  // The interception patterns of the protected documents come from the
  // origins; the progress stamps read the relay's time away from the browser.
  explicit NavTable(GuardCore& core);
  NavTable(const NavTable&) = delete;
  NavTable& operator=(const NavTable&) = delete;

  // The target's guard, or the guard whose own session this is; null when
  // none.
  [[nodiscard]] std::shared_ptr<NavGuard> OfTarget(const std::string& target) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::shared_ptr<NavGuard> OfSession(const std::string& session) const ZELK_REQUIRES(kGuardLock);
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

  // Stamps progress of the unknown session or navigation guard the browser
  // message belongs to.
  void Progress(const Message& m) ZELK_REQUIRES(kGuardLock);

  // The whole record, for the navigation guards, the unknown sessions and
  // the guard's tests.
  NavRecord& State() ZELK_REQUIRES(kGuardLock) { return rec_; }
  [[nodiscard]] const NavRecord& State() const ZELK_REQUIRES(kGuardLock) { return rec_; }

 private:
  // Stamps progress on a navigation guard or an unknown session's entry.
  template <class Wait>
  void Moved(Wait& w, std::chrono::steady_clock::time_point now) ZELK_REQUIRES(kGuardLock) {
    w.progress = now;
    w.awayAt = core_.reads().Away(now);
  }

  GuardCore& core_;
  NavRecord rec_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
