// The control socket's documents and the per-process holder behind it.
//
// Every process that serves a link answers a local socket (server.h) through
// which other processes of the same user read its status and ask it to stop,
// detach, revoke a paired page or act on the credential broker. The Holder
// keeps the status document and the operations the process registered:
//
//   auto holder = std::make_shared<ctl::Holder>("default", version);
//   holder->Handle("stop", [&stopper] { stopper.Stop(); });
//   holder->SetState("connected");
//   auto server = ctl::Serve(holder);
//
// Thread-safety: every Holder operation takes the holder's one lock and is
// safe from any thread. Snapshot calls the registered peers and screen
// functions under that lock, so they must not call back into the holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "json/value.h"
#include "loop/clock.h"

namespace zelk::ctl {

using Time = loop::WallTime;

// The native screen provider's state; every member is always written.
struct ScreenStatus {
  std::int64_t v = 1;
  bool available = false;
  bool providerAuthenticated = false;
  bool granted = false;
  std::string reason;

  friend bool operator==(const ScreenStatus&, const ScreenStatus&) = default;
};

// The document a process reports, written with its members in this order;
// texts, numbers and times marked "omitted" are left out when empty.
struct Status {
  std::optional<ScreenStatus> screen;  // omitted
  std::int64_t v = 1;
  std::int64_t pid = 0;
  std::string mode;  // "default", "attach", "open", "pair" or "follow"
  std::string version;
  Time started;
  std::string wendle;               // omitted
  std::string origin;               // omitted
  std::string hub;                  // omitted
  std::string device;               // omitted
  std::string state;                // "waiting" at creation
  Time since;                       // when state last changed
  std::int64_t attempt = 0;         // omitted
  std::optional<Time> retryAt;      // omitted
  std::string code;                 // omitted
  std::string error;                // omitted
  std::vector<std::string> offers;  // always written, [] when empty
  std::vector<std::string> ops;     // omitted
  std::vector<std::string> peers;   // omitted
  std::int64_t dials = 0;
  std::int64_t links = 0;
  std::optional<Time> lastLinked;  // omitted

  friend bool operator==(const Status&, const Status&) = default;
};

// One request line.
struct Request {
  std::int64_t v = 0;  // must be 1
  std::string op;
  std::string fingerprint;  // omitted when empty
  std::string leaseId;      // omitted when empty
};

// An operation's answer as a client decodes it; other members are ignored.
struct Reply {
  std::int64_t v = 0;
  bool ok = false;
  std::string error;
  bool closed = false;
};

// Times are RFC 3339 in UTC with up to nine fractional digits.
std::string EncodeStatus(const Status& s);
std::string EncodeRequest(const Request& r);
// Decoders accept member names in any ASCII case and fail on members of the
// wrong kind or times that do not parse; they do not judge "v".
base::Result<Status> DecodeStatus(std::string_view text);
base::Result<Request> DecodeRequest(std::string_view text);
base::Result<Reply> DecodeReply(std::string_view text);

// The operations "ops" may list, in the order it lists them ("status" is
// built in).
inline constexpr std::string_view kOpOrder[] = {"status", "detach", "stop",     "revoke",
                                                "leases", "unseal", "seal-off", "seal-on"};

// An answered operation: gets the whole request, returns the reply object
// (its "v" is replaced by 1). It runs on the worker pool, so it may block,
// but the server stops waiting for it at the connection's deadline.
using AnswerFunc = std::function<json::Value(const Request&)>;
// A handled operation: runs after {"ok":true,"v":1} has been sent, on a
// loop thread of its own task, so it must not block (cancelling a run is
// the intended use).
using HandleFunc = std::function<void()>;
using PeersFunc = std::function<std::vector<std::string>()>;
using ScreenFunc = std::function<ScreenStatus()>;

class Holder {
 public:
  // Status "v" 1, this process's id, state "waiting", "started" and "since"
  // now (UTC), no offers. Times are the Wall() of `clock`; null means the
  // system clock.
  Holder(std::string mode, std::string version, std::shared_ptr<loop::Clock> clock = nullptr);
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Runs `change` on the status under the lock; a change of the state text
  // moves "since" to now.
  void Update(const std::function<void(Status&)>& change);
  void SetState(std::string state);

  // A copy of the status with "screen" and "peers" from the registered
  // functions (when registered) and "ops" rebuilt: "status", then every
  // registered name of kOpOrder in that order. Names outside kOpOrder are
  // served but never listed.
  Status Snapshot();

  void Peers(PeersFunc f);
  void Screen(ScreenFunc f);
  void Answer(std::string op, AnswerFunc f);
  // Answer, with a deadline of its own for the connection (instead of 2 s).
  void AnswerWithin(std::string op, std::chrono::nanoseconds deadline, AnswerFunc f);
  void Handle(std::string op, HandleFunc f);

  // What the server does with a request's op.
  struct Route {
    enum Kind { kStatus, kAnswered, kHandled, kUnknown } kind = kUnknown;
    AnswerFunc answer;
    HandleFunc handle;
    std::optional<std::chrono::nanoseconds> deadline;
  };
  Route Lookup(const std::string& op);

  // The time of day on the holder's clock, for times a change puts in the
  // status.
  Time Now() const;

  base::Mutex mu_;
  const std::shared_ptr<loop::Clock> clock_;
  Status s_ ZELK_GUARDED_BY(mu_);
  std::map<std::string, HandleFunc, std::less<>> ops_ ZELK_GUARDED_BY(mu_);
  std::map<std::string, AnswerFunc, std::less<>> calls_ ZELK_GUARDED_BY(mu_);
  std::map<std::string, std::chrono::nanoseconds, std::less<>> slow_ ZELK_GUARDED_BY(mu_);
  PeersFunc peers_ ZELK_GUARDED_BY(mu_);
  ScreenFunc screen_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::ctl
