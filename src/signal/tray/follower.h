// A Follower attaches this device to a wendle tray through the tray hub a
// join URL names. It waits while the hub says the leader is not ready,
// follows the tray when it moves to a new join URL, and once the hub
// signals, opens a bootstrap Session: through it the device polls the hub
// for the leader's WebRTC offer and candidates and posts its own answer and
// candidates. A Conn wraps the session as the node's signaling transport;
// once the link is up the connection is settled and the hub is no longer
// polled.
//
//   auto f = Follower::New({.JoinURL = url, .State = state});    // off the loop: reads the state file
//   auto session = co_await (*f)->Dial(ctx);                      // for each link
//   Conn conn(*session);
//   co_await node.Serve(ctx, conn);   // Settle() when the peer's hello arrives
//   conn.Close();
//
// Thread-safety: a Follower may be used from any task; each Dial gives a
// session of its own. A Session is used by two tasks at once: the node's
// signaling task receives (one receiver at a time) while the link's outbox
// sends the answer and candidates. Close, Settle and the readers are safe
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "loop/clock.h"
#include "loop/task.h"
#include "loop/wait.h"
#include "signal/conn.h"
#include "signal/message.h"
#include "signal/tray/client.h"
#include "signal/tray/redact.h"
#include "signal/tray/reply.h"

namespace zelk::signal::tray {

class JoinState;
class Session;

struct Config {
  // The join URL the user gave (required).
  std::string JoinURL;
  // The remembered-join-URL file, or none.
  std::shared_ptr<JoinState> State;
  // Sent with attach and retry.
  std::string Runtime = "zelk-link/1";
  // PEM roots that replace the system's for hub requests (tests).
  std::string CAPem;
  // Resolves the names of plain-http hubs (tests); empty: the system
  // resolver.
  policy::LookupFunc Lookup;
  // Durations of zero or less take their defaults.
  std::chrono::milliseconds RequestTimeout{0};  // 30 s
  std::chrono::milliseconds RetryBudget{0};     // 8 s
  std::chrono::milliseconds RetryBackoff{0};    // 1 s
  std::chrono::milliseconds PollInterval{0};    // 1 s
  std::chrono::milliseconds OfferTimeout{0};    // 30 s
  // Called with the new join URL after every move or rejoin.
  std::function<void(const std::string&)> OnJoinURLChanged;
  // Log lines, already redacted.
  std::function<void(const std::string&)> Logf;
  // The time source of every wait; null means the steady clock.
  std::shared_ptr<loop::Clock> Clock;
};

enum class EventKind { kOffer = 1, kCandidate = 2, kRestart = 3 };
// "offer", "candidate", "restart", or "unknown".
std::string_view KindName(EventKind kind);

// What Session::Recv hands out.
struct Event {
  EventKind kind = EventKind::kOffer;
  std::string sdp;                            // an offer's
  signal::Candidate candidate;                // a candidate's
  std::int64_t attempt = 0;                   // of the bootstrap it belongs to
  std::vector<signal::ICEServer> iceServers;  // after a restart
};

// Waits of one task at a time that may span suspensions; a mutex cannot
// be held across them.
class AsyncLock {
 public:
  // False when `stop` was requested first (then not held).
  loop::Task<bool> Lock(std::stop_token stop) ZELK_EXCLUDES(mu_);
  void Unlock() ZELK_EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  bool held_ ZELK_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<loop::Waker>> waiters_ ZELK_GUARDED_BY(mu_);
};

class Follower : public std::enable_shared_from_this<Follower> {
 public:
  // Checks the join URL (joinurl::ErrNotJoinURL), fills the defaults and
  // takes the remembered successor of the URL from the state file as the
  // URL in use. Reads the file: call it off the loop.
  static base::Result<std::shared_ptr<Follower>> New(Config config);

  // Attaches (waiting while the hub says so, following at most 5 moves)
  // and gives a new session once the hub signals; a HubError, ctx's error
  // or the client's error otherwise.
  loop::Task<base::Result<std::shared_ptr<Session>>> Dial(base::Context ctx);

  // Makes another join URL of the same hub the one in use from the next
  // Dial on, remembering it in the state file: ErrNotOnHub for a URL of
  // another hub origin, joinurl::ErrNotJoinURL, or the save's error.
  loop::Task<base::Error> Rejoin(std::string joinURL);

  // `text` with every secret the follower knows replaced by "<redacted>".
  std::string Redact(std::string_view text) const { return red_->Redact(text); }
  // The same as a base::Redaction, for the parts that quote outside text
  // and cut it (the WebRTC stack's errors): it hides every secret the
  // follower knows when it is called, and may outlive the follower.
  base::Redaction Redaction() const { return RedactionOf(red_); }
  // Whether the URL in use differs from the one the user gave.
  bool Redirected() const;
  // The join URL in use.
  std::string Current() const;
  const Config& config() const { return cfg_; }

 private:
  friend class Session;
  explicit Follower(Config config);

  void logf(const std::string& line) const;
  loop::Task<base::Result<HubResponse>> attachWait(base::Context ctx, std::string url, std::string controllerID);
  // Checks a successor and makes it the URL in use; an error ends the dial.
  loop::Task<base::Error> followSupersede(std::string successor, int hops);
  loop::Task<void> advance(std::string url);
  // Saves `url` as the successor of the URL the user gave; blocking file
  // work runs on the worker pool.
  loop::Task<base::Error> save(std::string url);
  loop::Task<bool> sleep(base::Context ctx, std::chrono::nanoseconds d);

  Config cfg_;
  std::string origin_;
  std::shared_ptr<Redactor> red_;
  std::unique_ptr<Client> client_;
  mutable base::Mutex mu_;
  std::string current_ ZELK_GUARDED_BY(mu_);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The next event: queued ones first, else after a poll; OFFER_TIMEOUT
  // when no offer came in time, ErrSessionClosed once closed.
  loop::Task<base::Result<Event>> Recv(base::Context ctx);
  // Posts the answer, then the candidates held for it; INVALID_ANSWER for
  // a blank one.
  loop::Task<base::Error> SendAnswer(base::Context ctx, std::string sdp);
  // Holds a candidate until the answer is accepted, else posts it at once;
  // a blank candidate is ignored.
  loop::Task<base::Error> SendCandidate(base::Context ctx, signal::Candidate candidate);

  std::vector<signal::ICEServer> ICEServers() const;
  std::int64_t Attempt() const;
  std::string BootstrapID() const;
  const std::string& ControllerID() const { return controllerID_; }

  // Closes the session once; wakes its pauses. Hub calls under way end
  // within their budget.
  void Close();
  bool Closed() const { return done_.Closed(); }
  std::stop_token ClosedToken() const { return done_.Token(); }

  // Made by Follower::Dial.
  Session(std::shared_ptr<Follower> f, std::string controllerID, std::string joinURL, const BootstrapStatus& bootstrap,
          std::vector<signal::ICEServer> iceServers);

 private:
  loop::Task<base::Result<HubResponse>> request(base::Context ctx, std::string body);
  loop::Task<base::Error> poll(base::Context ctx);
  loop::Task<base::Error> failed(base::Context ctx, BootstrapStatus status, std::optional<BootstrapFailure> failure);
  loop::Task<base::Error> retry(base::Context ctx, std::string bootstrapID, BootstrapFailure failure);
  loop::Task<base::Error> postCandidate(base::Context ctx, std::string bootstrapID, signal::Candidate c);
  loop::Task<base::Error> pause(base::Context ctx, std::chrono::nanoseconds d);
  std::shared_ptr<loop::Clock> clock() const { return f_->cfg_.Clock; }

  std::shared_ptr<Follower> f_;
  const std::string controllerID_;
  const std::string joinURL_;

  // Receive lock: one receiver at a time; alone covers these.
  AsyncLock recvLock_;
  std::deque<Event> queue_;
  std::optional<loop::TimePoint> lastPoll_;
  std::int64_t cursor_ = 0;
  bool offered_ = false;
  loop::TimePoint started_;

  // State lock.
  mutable base::Mutex stateMu_;
  std::string bootstrapID_ ZELK_GUARDED_BY(stateMu_);
  std::int64_t attempt_ ZELK_GUARDED_BY(stateMu_) = 0;
  std::vector<signal::ICEServer> iceServers_ ZELK_GUARDED_BY(stateMu_);
  base::Signal done_;

  // Trickle lock: held across the answer's request and the flush of the
  // candidates held for it.
  AsyncLock trickleLock_;
  bool answered_ = false;
  std::vector<signal::Candidate> pending_;
};

// The signaling connection of one session, as a node is served over it.
class Conn final : public signal::Conn {
 public:
  explicit Conn(std::shared_ptr<tray::Session> session);
  ~Conn() override;

  // Hub events as signaling messages: an offer (v 1, the bootstrap id as
  // nonce, the session's ICE servers), a candidate, or for a restart a bye
  // "restart" under the old nonce. Once settled it only waits for ctx's
  // end or the session's close (end of stream, base::ErrEOF), polling
  // nothing.
  loop::Task<base::Result<signal::Message>> Recv(base::Context ctx) override;
  // Answers and candidates of the current nonce go to the hub; everything
  // else is dropped.
  loop::Task<base::Error> Send(base::Context ctx, signal::Message m) override;
  // Closes the session.
  base::Error Close() override;

  // Stops polling the hub for good; a poll in flight is cancelled.
  void Settle();
  bool Settled() const { return settled_.Closed(); }
  const std::shared_ptr<tray::Session>& Session() const { return s_; }

 private:
  loop::Task<base::Result<signal::Message>> idle(base::Context ctx);

  std::shared_ptr<tray::Session> s_;
  mutable base::Mutex mu_;
  std::string nonce_ ZELK_GUARDED_BY(mu_);
  base::Signal settled_;
};

// "<n> bytes, <m> media (<kinds>), <c> candidates[, fingerprint <fp>]".
std::string SummarizeSDP(std::string_view sdp);

// A version 4 UUID from the cryptographic random source, lower-case hex.
std::string NewControllerID();

}  // namespace zelk::signal::tray
