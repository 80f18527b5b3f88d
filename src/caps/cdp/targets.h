// Targets: the record of every browser target the guard has heard of and
// the verdict on each, protected or not. A target's verdict is decided from
// its URL, its opener and what its navigation guard confirmed; a target
// that becomes protected has every session the page holds on it refused and
// detached. Destroyed targets keep a tombstone for a while, so a late event
// about one still finds its verdict. The part also keeps what is known of
// each page's frames (which frames it holds, which of them a protected
// document load was failed for) and the service workers of protected
// origins.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "json/value.h"

namespace zelk::caps::cdp {

class GuardCore;
class Sessions;
class NavGuards;
class NavTable;
class UnknownSessions;
class Calls;
class HeldSessions;
class Frames;

// What the target part records.
struct TargetRecord {
  std::map<std::string, std::shared_ptr<Target>> targets;
  std::vector<std::string> tombstones;  // oldest first
  // Frames whose protected document load was failed, and their parents.
  std::map<std::string, std::string> blockedChildren;
  // The frame-tree probes of pages: how often each page was asked, which
  // are asked already, and the frames each answer named.
  std::map<std::string, int> frameProbeAttempts;
  std::set<std::string> frameProbed;
  std::map<std::string, std::set<std::string>> frames;
  std::set<std::string> swProtected;
  // Once the set is full no id can be told apart, so every service-worker
  // id counts as protected.
  bool swProtectedFull = false;
};

class Targets {
 public:
  // The parts this one reads, and no others.
  // Targets and sessions read each other (sessions.h says which way). A
  // target's verdict is carried out on its sessions (HideAndDetach,
  // RefuseTarget, Resume), its held sessions (HeldSessions::TakeTarget) and
  // its navigation guard (NavGuards::BeginConfirm, ConfirmTarget); frame
  // ownership binds an iframe's document (Frames::BindIframeDocument).
  struct Reads {
    const GuardCore& core;     // origins, log
    Sessions& sessions;        // HideAndDetach, RefuseTarget, Resume
    NavGuards& navs;           // BeginConfirm, ConfirmTarget
    const NavTable& navTable;  // OfTarget
    UnknownSessions& unknown;  // ResolveUnknown
    Calls& calls;              // New
    HeldSessions& held;        // TakeTarget
    const Frames& frames;      // BindIframeDocument
  };
  Targets(Reads r, GoneNotice& gone) : r_(r), gone_(gone) {}
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;

  [[nodiscard]] std::shared_ptr<Target> Find(const std::string& id) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool Protected(const std::string& id) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] const std::map<std::string, std::shared_ptr<Target>>& All() const ZELK_REQUIRES(kGuardLock) {
    return rec_.targets;
  }

  // Updates (or makes) the target's record from what the browser reported.
  std::shared_ptr<Target> Record(const TargetInfo& info) ZELK_REQUIRES(kGuardLock);
  // The verdict on the target; `previous` is the one it had.
  [[nodiscard]] bool Decide(const Target& t, bool previous) const ZELK_REQUIRES(kGuardLock);
  // For a target the browser reported; gives commands for the browser.
  std::vector<std::string> Observe(const TargetInfo& info) ZELK_REQUIRES(kGuardLock);
  // The relay's first target listing: openers are decided first.
  void ObserveAll(const std::vector<TargetInfo>& infos) ZELK_REQUIRES(kGuardLock);
  // The target became protected: its sessions are refused and detached.
  std::vector<std::string> Protect(Target& t) ZELK_REQUIRES(kGuardLock);
  // Protect, unless the target is protected already.
  std::vector<std::string> Mark(Target& t) ZELK_REQUIRES(kGuardLock);
  // The target is gone: everything every part keeps for it goes; its record
  // stays as a tombstone.
  void Destroyed(const std::string& id) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] const std::vector<std::string>& Tombstones() const ZELK_REQUIRES(kGuardLock) { return rec_.tombstones; }

  // Records a frame whose protected document load was failed; its held
  // sessions are hidden. Gives commands for the browser.
  std::vector<std::string> BlockChild(const std::string& target, const std::string& frame) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool ChildBlocked(const std::string& frame) const ZELK_REQUIRES(kGuardLock) {
    return rec_.blockedChildren.count(frame) != 0;
  }
  // Forgets the frame as a blocked child and as the parent of any.
  void ClearBlockedChildren(const std::string& id) ZELK_REQUIRES(kGuardLock);
  // Forgets what the frame-tree probes learnt of the page.
  void ForgetFrames(const std::string& id) ZELK_REQUIRES(kGuardLock);

  // A service worker version or registration of a protected origin.
  [[nodiscard]] bool WorkerProtected(const std::string& id) const ZELK_REQUIRES(kGuardLock) {
    return rec_.swProtectedFull || rec_.swProtected.count(id) != 0;
  }
  // Drops the protected origins' workers from the list under `listKey`,
  // remembering their ids; reports whether it removed any.
  bool FilterWorkers(json::Value& params, std::string_view listKey, std::string_view urlKey, std::string_view idKey)
      ZELK_REQUIRES(kGuardLock);

  // The whole record, for the frame probes and the guard's tests.
  TargetRecord& State() ZELK_REQUIRES(kGuardLock) { return rec_; }
  [[nodiscard]] const TargetRecord& State() const ZELK_REQUIRES(kGuardLock) { return rec_; }

 private:
  Reads r_;
  GoneNotice& gone_;
  TargetRecord rec_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
