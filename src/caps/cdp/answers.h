// Held response-body answers and stream handles. A body answer reaches the
// page only for a request the guard has seen far enough and not marked as
// protected; one that comes too early waits for the request's events for
// at most the relay's 2 s expiry. IO.read works only on the stream handles
// the guard saw handed to the page.
//
// Thread-safety: under the guard's lock (guard_lock.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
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

class GuardCore;
class Sessions;
class Calls;
class Network;
class Extras;

// A pending response-body command: the request it names, the level that
// request must have been seen at (1 sent, 2 answered), and whether the
// answer is a stream handle.
struct BodyCall {
  RequestKey request;
  int level = 0;
  bool stream = false;
};

class Bodies : public GoneListener {
 public:
  // The parts this one reads, and no others.
  // A body answer is released by what the network guard and the extra-info
  // events learnt of its request.
  struct Reads {
    GuardCore& core;           // holds, releases, log
    const Sessions& sessions;  // Refused
    Calls& calls;              // Send: the body command once its request is seen
    const Network& net;        // Marked: whether a request is protected
    const Extras& extras;      // Level: how far a request has been seen
  };
  Bodies(Reads r, GoneNotice& gone) : GoneListener(gone), r_(r) {}
  Bodies(const Bodies&) = delete;
  Bodies& operator=(const Bodies&) = delete;

  // Forgets what it keeps of a session or target that is gone (gone.h).
  void SessionGone(const std::string& session) ZELK_REQUIRES(kGuardLock) override { ForgetSession(session); }

  // Files an admitted response-body command for its answer.
  void NoteCall(const Command& c) ZELK_REQUIRES(kGuardLock);
  void FileCall(const CallKey& key, BodyCall call) ZELK_REQUIRES(kGuardLock) { calls_[key] = std::move(call); }
  // The body command answered under `key`, taken out.
  std::optional<BodyCall> TakeCall(const CallKey& key) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] const BodyCall* CallOf(const CallKey& key) const ZELK_REQUIRES(kGuardLock);

  // The answer to a body command, `data` as it would be forwarded: passed,
  // refused, or held until its request is seen far enough.
  BrowserVerdict Answer(const CallKey& key, const Message& m, std::string data, const BodyCall& call)
      ZELK_REQUIRES(kGuardLock);
  // Closes the stream handle of an answer the page will not get.
  std::vector<std::string> CloseStream(const BodyCall& call, const Message& m) ZELK_REQUIRES(kGuardLock);
  struct Released {
    std::vector<std::string> page;
    std::vector<std::string> send;
  };
  // Decides the held answers of a request after an event of it, in command
  // id order; their reservations go to the pending releases.
  Released Release(const std::string& session, const std::string& request) ZELK_REQUIRES(kGuardLock);
  // The 2 s expiry of a held answer: refused.
  Expiry Expire(const CallKey& key) ZELK_REQUIRES(kGuardLock);
  // A held answer keeps its command's id taken until it is decided.
  [[nodiscard]] bool Holds(const CallKey& key) const ZELK_REQUIRES(kGuardLock) { return held_.count(key) != 0; }
  [[nodiscard]] std::size_t HeldCount() const ZELK_REQUIRES(kGuardLock) { return held_.size(); }

  // Files the stream handles of a stream-producing answer's result.
  void RecordStreams(const json::Value& result) ZELK_REQUIRES(kGuardLock);
  void AddStream(const std::string& handle) ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::size_t StreamCount() const ZELK_REQUIRES(kGuardLock) { return streams_.size(); }

  // The command rules of IO.read and Network.replayXHR.
  [[nodiscard]] std::string StreamRule(const Command& c) const ZELK_REQUIRES(kGuardLock);
  [[nodiscard]] std::string ReplayRule(const Command& c) const ZELK_REQUIRES(kGuardLock);

  // The session's body commands and held answers go (reservations given
  // back at once).
  void ForgetSession(const std::string& session) ZELK_REQUIRES(kGuardLock);
  // Gives back every held answer's reservation, when the relay ends.
  void DropAll() ZELK_REQUIRES(kGuardLock);

 private:
  // An answer held until its request is seen far enough; `data` is the
  // answer as it would be forwarded.
  struct Held {
    std::optional<Reservation> reservation;
    BodyCall call;
    Message m;
    std::string data;
  };

  BrowserVerdict Allow(const BodyCall& call, const Message& m, std::string data) ZELK_REQUIRES(kGuardLock);
  BrowserVerdict Refuse(const CallKey& key, const Message& m, std::string_view reason, const BodyCall& call)
      ZELK_REQUIRES(kGuardLock);

  Reads r_;
  std::map<CallKey, BodyCall> calls_ ZELK_GUARDED_BY(kGuardLock);
  std::map<CallKey, Held> held_ ZELK_GUARDED_BY(kGuardLock);
  // The stream handles handed to the page, and the order they came in,
  // which bounds them.
  std::set<std::string> streams_ ZELK_GUARDED_BY(kGuardLock);
  std::deque<std::string> streamOrder_ ZELK_GUARDED_BY(kGuardLock);
};

}  // namespace zelk::caps::cdp
