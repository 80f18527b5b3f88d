// The network guard: network events on the page's sessions lose every
// credential of a protected origin, and paused requests into one are
// settled here without the page ever seeing them. It keeps the requests
// marked protected per session and the paused requests handed to the page,
// each with its pause number.
//
// Thread-safety: under the guard's lock (guard_lock.h); the header filters
// are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "caps/cdp/gone.h"
#include "caps/cdp/guard_lock.h"
#include "caps/cdp/guard_types.h"
#include "caps/cdp/limits.h"
#include "json/value.h"

namespace zelk::caps::cdp {

class GuardCore;
class Targets;
class Sessions;
class Calls;
class Stacks;
class ClientRequests;
class PauseGate;

// Network header filters; each reports whether it removed anything. Names
// compare without regard to case.
[[nodiscard]] std::string SocketURL(std::string_view url);
bool StripHeaders(json::Value* headers, std::span<const std::string_view> names);
bool StripHeaderList(json::Value& object, std::string_view key, std::span<const std::string_view> names);
bool StripHeaderLines(json::Value& object, std::string_view key, std::span<const std::string_view> names);
bool StripResponse(json::Value* response);
extern const std::span<const std::string_view> kCredentialHeaders;
extern const std::span<const std::string_view> kSetCookieHeaders;

class Network : public GoneListener {
 public:
  // The parts this one reads, and no others.
  // Requests are judged with the paused-request gate, which marks through
  // this part in turn (Mark, Marked, Unhand).
  struct Reads {
    const GuardCore& core;     // origins, scrubber, log
    Targets& targets;          // BlockChild
    const Sessions& sessions;  // TargetIdOf
    Calls& calls;              // New, Send
    const Stacks& stacks;      // ScrubInitiatorOf
    ClientRequests& clients;   // LinkPause, PauseOwned
    PauseGate& gate;           // Known, WorldPause, WorldRequest
  };
  Network(Reads r, GoneNotice& gone) : GoneListener(gone), r_(r) {}
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Forgets what it keeps of a session or target that is gone (gone.h).
  void SessionGone(const std::string& session) ZELK_REQUIRES(kGuardLock) override {
    ForgetMarks(session);
    ForgetHanded(session);
  }

  void Mark(const std::string& session, const std::string& request) ZELK_REQUIRES(kGuardLock);
  // Marked in the session's set, the session saturated, or a request its
  // target made from an extension world: every reader that keeps a
  // request's details from the page asks this.
  [[nodiscard]] bool Marked(const std::string& session, const std::string& request) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::size_t MarkedCount() const ZELK_REQUIRES(kGuardLock) { return markedCount_; }

  // Paused requests handed to the page: the pause number, 0 when not handed.
  std::uint64_t Hand(const RequestKey& pause) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::uint64_t Handed(const RequestKey& pause) const ZELK_REQUIRES(kGuardLock);
  void Unhand(const RequestKey& pause) ZELK_REQUIRES(kGuardLock) { handed_.erase(pause); }
  // A command that continued pause number `pause` was answered without
  // error: the pause is settled.
  void Settled(std::uint64_t pause) ZELK_REQUIRES(kGuardLock);

  // The session's marks and handed pauses go with it.
  void ForgetMarks(const std::string& session) ZELK_REQUIRES(kGuardLock);
  void ForgetHanded(const std::string& session) ZELK_REQUIRES(kGuardLock);

  // The event filters; `m` is the event, `params` its decoded params object.
  ParamsVerdict RequestEvent(const Message& m, json::Value& params) ZELK_REQUIRES(kGuardLock);
  ParamsVerdict ResponseEvent(const Message& m, json::Value& params) ZELK_REQUIRES(kGuardLock);
  ParamsVerdict SocketCreatedEvent(const Message& m, json::Value& params) ZELK_REQUIRES(kGuardLock);
  ParamsVerdict MarkedDropEvent(const Message& m, json::Value& params) ZELK_REQUIRES(kGuardLock);
  ParamsVerdict PausedEvent(const Message& m, json::Value& params) ZELK_REQUIRES(kGuardLock);
  // The extra-info filters: cookies of protected origins always go;
  // credentials too when `strip`.
  [[nodiscard]] bool RequestExtra(json::Value& params, bool strip) const;
  [[nodiscard]] bool ResponseExtra(json::Value& params, bool strip) const;

 private:
  std::vector<std::string> SettlePaused(const Message& m, const json::Value& params, const std::string& pause)
      ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] bool NamesProtected(const json::Value& v) const;

  Reads r_;
  std::map<std::string, std::set<std::string>> marked_ ZELK_GUARDED_BY(kGuardLock);
  std::size_t markedCount_ ZELK_GUARDED_BY(kGuardLock) = 0;
  // Sessions whose marked set overflowed: every request counts as marked.
  std::set<std::string> saturated_ ZELK_GUARDED_BY(kGuardLock);
  std::map<RequestKey, std::uint64_t> handed_ ZELK_GUARDED_BY(kGuardLock);
  std::deque<std::pair<RequestKey, std::uint64_t>> handedOrder_ ZELK_GUARDED_BY(kGuardLock);
  std::uint64_t pauses_ ZELK_GUARDED_BY(kGuardLock) = 0;
};

}  // namespace zelk::caps::cdp
