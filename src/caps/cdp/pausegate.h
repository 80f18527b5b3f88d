// World requests and the paused-request gate. A request a hidden world
// made inside a page shows up in the page's network events like any other;
// the navigation guard's own session reports each request's initiator, and
// a request started from a hidden world is continued unseen when paused and
// cut down to its origin wherever a message names it. The browser may pause
// a request on the page's session before the navigation guard reported it,
// so such a pause is held (2 s at most) until the report arrives.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/limits.h"
#include "json/value.h"

namespace zelk::caps::cdp {

class Guard;
class GuardCore;
class Sessions;
class NavTable;
class Calls;
class Stacks;
class Taint;
class ClientRequests;
class Network;

class PauseGate : public GoneListener {
 public:
  // The parts this one reads, and no others.
  // Released pauses go through the event table's paused-request handler,
  // which takes the whole guard. The gate and the network guard read each
  // other: the gate marks requests there (Mark, Marked, Unhand), and the
  // network guard asks here whether a pause is known and hands world
  // requests and pauses to it (Known, WorldRequest, WorldPause).
  struct Reads {
    Guard& guard;                   // the paused-request handler's argument
    GuardCore& core;                // holds, releases, origins, log
    const Sessions& sessions;       // RecordedTargetIdOf, Refused, TargetOf
    const NavTable& navTable;       // OfTarget
    Calls& calls;                   // Send
    const Stacks& stacks;           // Scrub, ScrubInitiatorOf
    Taint& taint;                   // Chain, ForgetChain, ForgetChains
    const ClientRequests& clients;  // Owned
    Network& net;                   // Mark, Marked, Unhand
  };
  PauseGate(Reads r, GoneNotice& gone) : GoneListener(gone), r_(r) {}
  PauseGate(const PauseGate&) = delete;
  PauseGate& operator=(const PauseGate&) = delete;

  // Forgets what it keeps of a session or target that is gone (gone.h).
  void TargetGone(const std::string& target) ZELK_REQUIRES(kGuardLock) override { ForgetTarget(target); }

  // Files a request the target made from a hidden world.
  void WorldRequest(const std::string& target, const std::string& request) ZELK_REQUIRES(kGuardLock);
  // Whether it is one; every request of a target whose set overflowed is.
  [[nodiscard]] bool Known(const std::string& target, const std::string& request) const ZELK_REQUIRES(kGuardLock);
  // Whether anything in `v` names one of the target's world requests.
  [[nodiscard]] bool FromWorld(const std::string& target, const json::Value& v) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool HasWorldRequests() const ZELK_REQUIRES(kGuardLock) { return !worldRequests_.empty(); }

  // The world step of the scrub of every message to the page: the stack
  // scrub, then cuts what names a world request.
  bool Scrub(json::Value& message) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict LogEntryEvent(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);

  // What a navigation guard's own session reports of a request: its world,
  // its redirect chain, and the pauses that waited for the report.
  BrowserVerdict NavRequest(const std::shared_ptr<NavGuard>& nt, const Message& m) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool Reported(const RequestKey& request) const ZELK_REQUIRES(kGuardLock) {
    return navSeen_.count(request) != 0;
  }
  [[nodiscard]] std::size_t ReportedCount() const ZELK_REQUIRES(kGuardLock) { return navSeen_.size(); }

  // A paused-request event on a page session: on to the network guard, or
  // held until the navigation guard reports its request.
  BrowserVerdict Event(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  // The held pauses of a request, decided now; their reservations go to the
  // pending releases.
  BrowserVerdict Release(const std::string& target, const std::string& request) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool Holds(const RequestKey& request) const ZELK_REQUIRES(kGuardLock) {
    return held_.count(request) != 0;
  }
  // A world pause is continued unseen: the command that continues it.
  std::optional<std::string> WorldPause(const Message& m, const json::Value& params) ZELK_REQUIRES(kGuardLock);

  // The target is gone: its world requests, reports and chains go.
  void ForgetTarget(const std::string& target) ZELK_REQUIRES(kGuardLock);
  // Gives back the reservations of every held pause.
  void DropAll() ZELK_REQUIRES(kGuardLock);

 private:
  // A paused-request event held until the navigation guard reports its
  // request.
  struct Held {
    Reservation reservation;
    Message m;
    std::string data;
  };

  BrowserVerdict Continue(const Message& m) ZELK_REQUIRES(kGuardLock);

  Reads r_;
  std::set<RequestKey> worldRequests_ ZELK_GUARDED_BY(kGuardLock);  // (target, request)
  std::map<std::string, std::size_t> worldRequestCount_ ZELK_GUARDED_BY(kGuardLock);
  std::set<std::string> worldRequestsFull_ ZELK_GUARDED_BY(kGuardLock);
  // Requests the navigation guards reported, oldest first in the order.
  std::set<RequestKey> navSeen_ ZELK_GUARDED_BY(kGuardLock);
  std::deque<RequestKey> navSeenOrder_ ZELK_GUARDED_BY(kGuardLock);
  std::map<RequestKey, std::vector<Held>> held_ ZELK_GUARDED_BY(kGuardLock);
  std::size_t heldCount_ ZELK_GUARDED_BY(kGuardLock) = 0;
};

}  // namespace zelk::caps::cdp
