// Held sessions: the browser auto-attaches a new target before it has a
// URL, so nothing yet tells whether it is protected. Its session is held,
// unseen by the page, until the target gets a URL (released and replayed to
// the page, or hidden when protected), its target goes, or 10 s pass.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "json/value.h"

namespace zelk::caps::cdp {

class GuardCore;
class Targets;
class Sessions;
class NavGuards;
class UnknownSessions;

// One held session and what its release replays to the page.
struct HeldSession {
  std::string target;
  std::string parent;
  std::string typ;
  json::Value params;  // of the browser's Target.attachedToTarget
  bool waiting = false;
};

class HeldSessions : public GoneListener {
 public:
  // The parts this one reads, and no others.
  // A held session is released into the sessions once its target is known;
  // Sessions asks Holds here and Targets takes a target's held sessions.
  struct Reads {
    const GuardCore& core;     // log, and the origins when redacting a target
    const Targets& targets;    // Find
    Sessions& sessions;        // Register, Hide, HideAndDetach, Resume
    NavGuards& navs;           // Touch
    UnknownSessions& unknown;  // ResolveUnknown
  };
  HeldSessions(Reads r, GoneNotice& gone) : GoneListener(gone), r_(r) {}
  HeldSessions(const HeldSessions&) = delete;
  HeldSessions& operator=(const HeldSessions&) = delete;

  // Forgets what it keeps of a session or target that is gone (gone.h).
  void TargetGone(const std::string& target) ZELK_REQUIRES(kGuardLock) override { Drop(target); }

  // Holds an auto-attached session; the command that lets a target waiting
  // for the debugger run meanwhile, if it waits.
  std::vector<std::string> Hold(const std::string& parent, const json::Value& params, bool waiting, const TargetInfo& t)
      ZELK_REQUIRES(kGuardLock);
  // Hold's record alone: no log line, no command.
  void File(const std::string& session, HeldSession h) ZELK_REQUIRES(kGuardLock) { held_[session] = std::move(h); }
  [[nodiscard]] bool Holds(const std::string& session) const ZELK_REQUIRES(kGuardLock) {
    return held_.count(session) != 0;
  }
  [[nodiscard]] bool Empty() const ZELK_REQUIRES(kGuardLock) { return held_.empty(); }
  // Ends the hold of one session, or of every session of a target.
  std::optional<HeldSession> Take(const std::string& session) ZELK_REQUIRES(kGuardLock);
  std::vector<std::pair<std::string, HeldSession>> TakeTarget(const std::string& target) ZELK_REQUIRES(kGuardLock);

  // Releases every session held for the target, which now has a URL (its
  // record already updated): a protected target's are hidden; the others are
  // registered and replayed to the page as Target.attachedToTarget (in
  // `page`) with `infoValue` (redacted) as their target info. Commands go
  // in `send`.
  BrowserVerdict Release(const TargetInfo& info, const json::Value* infoValue) ZELK_REQUIRES(kGuardLock);
  // The 10 s expiry: the session is hidden; commands for the browser.
  std::vector<std::string> Expire(const std::string& session) ZELK_REQUIRES(kGuardLock);
  // The target is gone: its held sessions become hidden without a command,
  // so the browser's later detach is dropped.
  void Drop(const std::string& target) ZELK_REQUIRES(kGuardLock);

 private:
  Reads r_;
  std::map<std::string, HeldSession> held_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
