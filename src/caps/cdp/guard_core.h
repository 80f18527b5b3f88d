// What every part of one guard shares: the protected origins and the log,
// fixed when the guard is made; the relay's own browser session and whether
// the guard lost track of the browser's targets; the budget the relay lends
// for what the guard holds, the clock every part reads the time on, and the
// time the relay spent away from reading the browser.
//
// Thread-safety: the origins, the log, the clock, the bounds and the
// unparseable reason never change and may be read without the lock; ReadClock has a lock of its
// own; everything else is under the guard's lock (guard_lock.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/scrub.h"
#include "loop/clock.h"
#include "protect/origins.h"

namespace zelk::caps::cdp {

// Bytes from the link's budget without waiting; an empty result is a
// refusal (the relay has then been killed with the shared-budget reason).
using ReserveFn = std::function<std::optional<Reservation>(std::size_t bytes)>;

class GuardCore {
 public:
  // `logf` may be empty; a null `clock` means the steady clock.
  GuardCore(protect::Origins origins, LogFunc logf, std::shared_ptr<loop::Clock> clock);
  GuardCore(const GuardCore&) = delete;
  GuardCore& operator=(const GuardCore&) = delete;

  [[nodiscard]] const protect::Origins& o() const { return o_; }
  void Log(const std::string& line) const { logf_(line); }
  // For a callback that logs later.
  [[nodiscard]] const LogFunc& logf() const { return logf_; }
  // The time source of every deadline, bound and age of the guard and its
  // relay; never null.
  [[nodiscard]] const std::shared_ptr<loop::Clock>& clock() const { return clock_; }
  [[nodiscard]] loop::TimePoint Now() const { return clock_->Now(); }
  // The reason given for a URL that does not parse, without "zelk: refused: ".
  [[nodiscard]] const std::string& unparseable() const { return unparseable_; }
  // When an unfinished navigation guard or unresolved session fails.
  [[nodiscard]] const Bounds& bounds() const { return bounds_; }
  [[nodiscard]] ReadClock& reads() { return reads_; }
  [[nodiscard]] const Scrubber& scrubber() const { return scrubber_; }
  // The relay's time away from the browser socket so far.
  [[nodiscard]] std::chrono::nanoseconds Away() const { return reads_.Away(Now()); }
  // The watchdog's step for one open wait (a navigation guard, its
  // confirmation, an unknown session's entry: each with done, reason, the
  // stamps start, progress and awayAt, and Settle): past the bounds at
  // `now`, the relay then away from the browser for `away`, the wait fails
  // with the reason, logged first as "<what>: <reason>; refusing its
  // commands".
  template <class Wait>
  void ExpireWait(Wait& w, std::string_view what, std::chrono::steady_clock::time_point now,
                  std::chrono::nanoseconds away) const {
    if (w.done) return;
    std::string r = BoundsExpired(bounds_, w.start, w.progress, w.awayAt, now, away);
    if (r.empty()) return;
    Log(std::string(what) + ": " + r + "; refusing its commands");
    w.reason = std::move(r);
    w.Settle(true);
  }

  [[nodiscard]] const std::string& RelaySession() const ZELK_REQUIRES(kGuardLock) { return relaySession_; }
  void SetRelaySession(std::string s) ZELK_REQUIRES(kGuardLock) { relaySession_ = std::move(s); }
  // The relay's own browser session was detached; never cleared.
  [[nodiscard]] bool Lost() const ZELK_REQUIRES(kGuardLock) { return lost_; }
  void SetLost() ZELK_REQUIRES(kGuardLock) { lost_ = true; }

  void SetReserve(ReserveFn reserve) ZELK_REQUIRES(kGuardLock) { reserve_ = std::move(reserve); }
  // A reservation for a message the guard holds: (none, true) when the
  // guard has no budget to charge, (none, false) when the budget refused.
  [[nodiscard]] std::pair<std::optional<Reservation>, bool> Hold(std::size_t bytes) ZELK_REQUIRES(kGuardLock);
  // Reservations to give back with the next verdict or expiry.
  void GiveBackLater(Reservation r) ZELK_REQUIRES(kGuardLock) { pendingRelease_.push_back(std::move(r)); }
  [[nodiscard]] std::vector<Reservation> TakeReleases() ZELK_REQUIRES(kGuardLock) {
    return std::exchange(pendingRelease_, {});
  }

 private:
  const protect::Origins o_;
  const LogFunc logf_;
  const std::shared_ptr<loop::Clock> clock_;
  const std::string unparseable_;
  const Bounds bounds_;
  const Scrubber scrubber_;
  mutable ReadClock reads_;
  std::string relaySession_ ZELK_GUARDED_BY(kGuardLock);
  bool lost_ ZELK_GUARDED_BY(kGuardLock) = false;
  ReserveFn reserve_ ZELK_GUARDED_BY(kGuardLock);
  std::vector<Reservation> pendingRelease_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
