// Request seen levels and held extra-info events. The browser may send a
// request's raw headers and cookies before the event that tells whether the
// request is protected, so those events wait here until the request is
// classified, for at most the relay's 2 s expiry.
//
// A request's seen level is 1 once its request was seen and 2 once its
// response, end, socket or pause was seen and classified; levels never go
// down.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/limits.h"

namespace zelk::caps::cdp {

class GuardCore;
class Sessions;
class Network;

// The event handlers that settle a request's level after the wrapped
// handler classified it, and release what waited for it.
using RequestIDReader = std::string (*)(const Message& m);
// The params' text "requestId"; "" when absent, not text or undecodable.
[[nodiscard]] std::string RequestIDOf(const Message& m);
// The id a request was paused under: "interceptionId" of
// Network.requestIntercepted, else "requestId".
[[nodiscard]] std::string PausedIDOf(const Message& m);
// Forwards the event unchanged.
BrowserVerdict ForwardEvent(Guard& g, const Message& m, std::string_view raw);
[[nodiscard]] EventHandler AfterRequestBy(EventHandler handler, RequestIDReader id, int level);
[[nodiscard]] EventHandler AfterRequest(EventHandler handler, int level);
// The network guard's paused-request handler, settling level 2 under the
// paused id. The paused-request gate hands paused events to it.
[[nodiscard]] const EventHandler& PausedAfterRequest();

class Extras : public GoneListener {
 public:
  // The parts this one reads, and no others.
  // Extra-info events wait for the network guard's marks.
  struct Reads {
    GuardCore& core;           // holds, releases, log
    const Sessions& sessions;  // Refused
    const Network& net;        // Marked, RequestExtra, ResponseExtra
  };
  Extras(Reads r, GoneNotice& gone) : GoneListener(gone), r_(r) {}
  Extras(const Extras&) = delete;
  Extras& operator=(const Extras&) = delete;

  // Forgets what it keeps of a session or target that is gone (gone.h).
  void SessionGone(const std::string& session) ZELK_REQUIRES(kGuardLock) override { ForgetSession(session); }

  // Raises the request's seen level.
  void Settle(const std::string& session, const std::string& request, int level) ZELK_REQUIRES(kGuardLock);
  // The request's seen level; 0 when never seen (or forgotten).
  [[nodiscard]] int Level(const RequestKey& request) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::size_t LevelCount() const ZELK_REQUIRES(kGuardLock) { return seen_.size(); }
  // True once the request was classified: seen at level 2, or marked.
  [[nodiscard]] bool Ready(const std::string& session, const std::string& request) const ZELK_REQUIRES(kGuardLock);

  // Both extra-info events: filtered now, or held until their request is
  // classified (at most kMaxHeldExtras over all requests).
  BrowserVerdict Event(const Message& m, std::string_view raw) ZELK_REQUIRES(kGuardLock);
  // The request's held events for the page, in arrival order; their
  // reservations go to the pending releases. Dropped when the session is no
  // longer the page's; stripped when `expired`.
  std::vector<std::string> Release(const std::string& session, const std::string& request, bool expired)
      ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::size_t HeldCount() const ZELK_REQUIRES(kGuardLock) { return heldCount_; }
  [[nodiscard]] bool Holds(const RequestKey& request) const ZELK_REQUIRES(kGuardLock) {
    return held_.count(request) != 0;
  }

  // Forgets a page session's levels and held events (reservations given
  // back at once).
  void ForgetSession(const std::string& session) ZELK_REQUIRES(kGuardLock);
  // Gives back every held event's reservation, when the relay ends.
  void DropAll() ZELK_REQUIRES(kGuardLock);

 private:
  // An extra-info event held until its request is classified. `reservation`
  // covers the bytes kept here; none when the guard has no budget to charge.
  struct Held {
    std::optional<Reservation> reservation;
    Message m;
    std::string data;
  };

  BrowserVerdict Filter(const Message& m, std::string_view raw, bool strip) ZELK_REQUIRES(kGuardLock);

  Reads r_;
  std::map<RequestKey, int> seen_ ZELK_GUARDED_BY(kGuardLock);  // (session, request) to level
  // `seen_` keys in the order first stored, which bounds it.
  std::deque<RequestKey> seenOrder_ ZELK_GUARDED_BY(kGuardLock);
  // Held events by request, in arrival order, and their count over all.
  std::map<RequestKey, std::vector<Held>> held_ ZELK_GUARDED_BY(kGuardLock);
  std::size_t heldCount_ ZELK_GUARDED_BY(kGuardLock) = 0;
};

}  // namespace zelk::caps::cdp
