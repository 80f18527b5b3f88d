// Unknown sessions: the page may name a session before the browser has
// announced it (an auto-attached target's, say). Commands on such a session
// wait, bounded in number and in time, until the session is known or its
// bound runs out; then they are judged, and refused while it is still
// unknown. The entries live in the navigation record (navtable.h).
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/signal.h"
#include "caps/cdp/guard_core.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/navtable.h"
#include "caps/cdp/sessions.h"
#include "caps/cdp/targets.h"

namespace zelk::caps::cdp {

class UnknownSessions {
 public:
  UnknownSessions(GuardCore& core, const Sessions& sessions, NavTable& table, const Targets& targets);
  UnknownSessions(const UnknownSessions&) = delete;
  UnknownSessions& operator=(const UnknownSessions&) = delete;

  // What a command on the session waits for before it is judged; null: no
  // wait. A session never heard of gets an entry on first use.
  std::shared_ptr<base::Signal> SessionWait(const std::string& session) ZELK_REQUIRES(kGuardLock);
  // Settles ready every unknown session that has come to be known.
  void ResolveUnknown() ZELK_REQUIRES(kGuardLock);
  // The reason an unknown session's wait failed, or "".
  [[nodiscard]] std::string Reason(const std::string& session) const ZELK_REQUIRES(kGuardLock);
  // The command rule: a command may not name a session the guard has never
  // heard of.
  [[nodiscard]] std::string UnknownCheck(const Command& c) const ZELK_REQUIRES(kGuardLock);
  // Drops a settled entry once its commands are judged.
  void Forget(const std::string& session) ZELK_REQUIRES(kGuardLock);
  // Fails every entry past the guard's bounds at `now`, the relay having
  // been away from the browser for `away` by then.
  void Expire(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds away) ZELK_REQUIRES(kGuardLock);

 private:
  GuardCore& core_;
  const Sessions& sessions_;
  NavTable& table_;
  const Targets& targets_;
};

}  // namespace zelk::caps::cdp
