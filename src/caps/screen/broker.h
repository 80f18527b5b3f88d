// The screen broker: between the native screen provider (through the
// provider client, client.h) and the page on the node's current link.
//
// The provider owns the user's consent and the capture; the page sees only
// what the broker lets through. One grant at a time for one link: a grant
// is admitted only when the page follows published states, the link is
// registered with the provider and the audit journal has recorded the
// intent. Every change of state is published to the page on "screen-state"
// streams, numbered; every sign of trouble (the link lost, a page stop, a
// stale image, a slow page, a resource limit, a failed audit) revokes the
// grant and tells the provider. Frames go to the page's one "screen" stream
// paced by the grant's rate, size and byte budget, and are dropped (never
// queued) whenever the page cannot take them now.
//
// Thread-safety: every operation is safe from any thread. One lock guards
// the broker; `enabled`, `generation` and `closed` are atomics that frame
// writers test without it. Lock order: the broker's lock before the link's
// and before the provider client's; the wired operations called under it
// (NativeRevoke, NativeStop, Authorized) never block. Audits, page writes
// and stream resets never run under the lock. Tasks run on the event loop;
// audits run on the worker pool.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "caps/screen/journal.h"
#include "caps/screen/records.h"
#include "link/link.h"
#include "loop/task.h"
#include "loop/wait.h"

namespace zelk::node {
class Node;
}

namespace zelk::caps::screen {

// What the provider is told when a grant ends.
struct Revocation {
  std::string Reason;
  std::string Link;  // empty when the broker has no link
  std::optional<std::string> Session;
};

// The published state: the OPEN payload of a "screen-state" stream.
struct State {
  Counter StateSeq;
  bool Active = false;
  screen::Binding Binding;
  std::string Scope;
  screen::Limits Limits;
  std::string Reason;
  std::string Link;
  std::optional<std::string> LastSession;

  std::vector<std::string> Caps() const {
    return Active ? std::vector<std::string>{"screen"} : std::vector<std::string>{};
  }
};
std::string EncodeState(const State& s);

// A link announced to the provider: the link, its id and the SHA-256 of the
// page's DTLS certificate in lower-case hex.
struct LinkRegistration {
  std::shared_ptr<link::Link> Link;
  std::string ID;
  std::string Fingerprint;
};

// The hello's screen record: {"v":1,"scopes":["window","display"],"codec":"jpeg","limits":...}.
std::string SupportJSON();

// The page's DTLS certificate fingerprint from the link's WebRTC stack (the
// one SHA-256 fingerprint of the verified remote description); ErrAccess
// when it is not available.
base::Result<std::string> RemoteFingerprint(const link::Link& l);

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // How the broker reaches the provider client; every member may be unset.
  struct Wiring {
    // Tells the provider to revoke; gives its acknowledgement signal (null
    // when none). Called under the broker's lock: must not block.
    std::function<std::shared_ptr<base::Signal>(const Revocation&)> NativeRevoke;
    // Tells the provider the page stopped; gives a completion signal.
    std::function<std::shared_ptr<base::Signal>(const Revocation&)> NativeStop;
    // Waits for such a signal until the deadline.
    std::function<loop::Task<base::Error>(std::chrono::steady_clock::time_point, std::shared_ptr<base::Signal>)>
        WaitStop;
    // Runs on a task of its own when a link comes up.
    std::function<void(std::shared_ptr<link::Link>)> OnLinked;
    // The provider is healthy with nothing unacknowledged.
    std::function<bool()> Authorized;
    bool RegistrationRequired = false;
    // The page certificate's fingerprint; RemoteFingerprint when unset.
    std::function<base::Result<std::string>(const link::Link&)> Fingerprint;
    // Paces frames and ages the lease, and times the provider's answers
    // (WaitStop's and AwaitRegistration's deadlines are read on it); null:
    // the real clocks. Stream reads and writes keep their stream's clock.
    std::shared_ptr<loop::Clock> Clock;
  };

  // Who expects what of a revocation: a page stop (a session rule) or the
  // link going (any session).
  struct Expectation {
    std::shared_ptr<link::Link> Link;
    std::string LinkID;
    bool AnySession = false;
    std::optional<std::string> Session;
    // Set by the revocation: the provider's acknowledgement or stop signal.
    std::shared_ptr<base::Signal> Signal;
  };

  static std::shared_ptr<Broker> New(Audit audit, Wiring wiring);
  static std::shared_ptr<Broker> New(Audit audit);
  ~Broker();

  // Installs the broker on a node: the "screen" and "screen-stop" handlers
  // (not advertised), the hello's screen record and the node-event
  // subscription ("connecting" attaches, "link-down" revokes, "linked" runs
  // OnLinked).
  void Register(node::Node& node);
  // Follows a new link: any grant ends ("link-lost"); fresh link id and
  // counters; the first state once both hellos passed.
  void Attach(std::shared_ptr<link::Link> l);
  State Snapshot() const;
  // The link came up ("linked"): runs the wired OnLinked on a task.
  void Linked(std::shared_ptr<link::Link> l);

  // Admits and commits a provider grant: ErrAccess, ErrProto, ErrStale or
  // ErrAuditUnavailable.
  loop::Task<base::Error> Grant(std::string scope, screen::Binding binding, screen::Limits limits);
  // Ends the grant, expecting nothing.
  void Revoke(std::string reason);
  // Ends any grant with "peer-lost"; afterwards nothing is admitted.
  void Close();
  // Ends a grant whose last image is more than 2 s old ("stalled").
  void CheckImageLease();

  base::Result<LinkRegistration> RegistrationSnapshot(const std::shared_ptr<link::Link>& l);
  bool RegistrationCurrent(const LinkRegistration& r);
  bool CompleteRegistration(const LinkRegistration& r);
  // Waits until the link `linkID` is registered: ErrStale for another link
  // or none, ErrAccess at the deadline or when `stop` is stopped.
  loop::Task<base::Error> AwaitRegistration(std::chrono::steady_clock::time_point deadline, std::string linkID,
                                            std::stop_token stop);

  // Revokes when `l` is the current link (any session), telling the provider.
  void RevokeLink(const std::shared_ptr<link::Link>& l, std::string reason);
  // The revocation; false when an expectation was given and did not match.
  bool RevokeExpected(std::string reason, Expectation* exp, bool tellProvider);

  // The stream handlers.
  loop::Task<void> HandleScreen(base::Context ctx, std::shared_ptr<link::Stream> s);
  loop::Task<void> HandleStop(base::Context ctx, std::shared_ptr<link::Stream> s);
  // One frame from the provider, which began at byte `at` of its frames
  // lane: sent, or dropped (no error) when the page is not ready for it or
  // it comes too soon or over the byte budget, or an error on which the
  // provider client closes itself.
  //
  // The frames lane is not ordered with the safety lane: frames the
  // provider sent while a grant was in force can arrive after the broker
  // ended it. A frame of the grant just ended is dropped (counted in
  // LateFrames) while the grant is being ended, and after that when it
  // began on the lane before the provider acknowledged the end (see
  // Acknowledged). Any other frame outside the grant in force is an error:
  // ErrAccess with no grant at all, a frame of the ended grant after the
  // acknowledgement, or a provider that is not authorised while a grant is
  // in force (unhealthy); the frame check's error for a frame of another
  // grant (ErrStale) or one that breaks the check.
  loop::Task<base::Error> Frame(std::vector<uint8_t> payload, screen::Frame frame, uint64_t at);
  // The provider acknowledged a revocation when `at` bytes of its frames
  // lane had arrived (those taken and those waiting to be read). The first
  // acknowledgement after a grant ends is that grant's: the provider sends
  // none of its frames after it. (While a grant is in force no revocation
  // is outstanding: a grant is only admitted when the provider has
  // acknowledged every one.)
  void Acknowledged(uint64_t at);
  // Frames of an ended grant that arrived before its end was acknowledged,
  // and were dropped.
  uint64_t LateFrames() const { return lateFrames_.load(); }

  bool Enabled() const { return enabled_.load(); }
  uint64_t Generation() const { return generation_.load(); }
  bool Closed() const { return closed_.load(); }
  // True while a frame is being written to the page; a frame arriving
  // meanwhile is dropped.
  bool Writing() const { return writing_.load(); }
  std::string LinkID() const;

  Broker(Audit audit, Wiring wiring);

 private:
  struct Attached;
  struct Open {
    screen::Binding Binding;
    int64_t MaxFps = 5, MaxWidth = 2560, MaxHeight = 2560;
  };
  static base::Result<Open> parseOpen(std::string_view payload);

  std::chrono::steady_clock::time_point now() const;
  bool authorized() const { return !w_.Authorized || w_.Authorized(); }
  bool publishLocked(const std::string& reason) ZELK_REQUIRES(mu_);
  loop::Task<void> watchLink(std::shared_ptr<Broker> self, std::shared_ptr<link::Link> l, std::shared_ptr<Attached> at);
  loop::Task<void> states(std::shared_ptr<link::Link> l, std::shared_ptr<Attached> at);
  bool matchesLocked(const Expectation& exp) const ZELK_REQUIRES(mu_);
  void clearStream(const std::shared_ptr<link::Stream>& s);
  bool linkFailedLocked() const ZELK_REQUIRES(mu_);
  void audit(std::string event, std::string reason, std::string scope, std::string session);
  // A frame outside the grant in force: dropped when it is of the grant
  // just ended and came before that end was acknowledged, else the error.
  base::Error lateFrameLocked(const std::vector<uint8_t>& payload, const screen::Frame& f, uint64_t at)
      ZELK_REQUIRES(mu_);
  loop::Task<base::Error> writeFrame(std::shared_ptr<link::Stream> s, std::string record, uint64_t gen);
  loop::Task<bool> endedBy(std::shared_ptr<link::Stream> s, std::chrono::steady_clock::duration limit);

  const Audit audit_;
  const Wiring w_;

  mutable base::Mutex mu_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> enabled_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> writing_{false};
  std::atomic<uint64_t> lateFrames_{0};

  Counter grantSeq_ ZELK_GUARDED_BY(mu_);
  std::shared_ptr<link::Link> l_ ZELK_GUARDED_BY(mu_);
  std::shared_ptr<Attached> at_ ZELK_GUARDED_BY(mu_);
  std::string linkID_ ZELK_GUARDED_BY(mu_);
  std::optional<std::string> lastSession_ ZELK_GUARDED_BY(mu_);
  std::optional<screen::Binding> binding_ ZELK_GUARDED_BY(mu_);
  // The grant ended last, until the next one is committed, and where its
  // frames lane stood when the provider acknowledged the end.
  std::optional<screen::Binding> ended_ ZELK_GUARDED_BY(mu_);
  std::optional<uint64_t> endedAckAt_ ZELK_GUARDED_BY(mu_);
  std::string scope_ ZELK_GUARDED_BY(mu_);
  screen::Limits limits_ ZELK_GUARDED_BY(mu_);
  Counter frameSeq_ ZELK_GUARDED_BY(mu_);
  Counter stateSeq_ ZELK_GUARDED_BY(mu_);
  State state_ ZELK_GUARDED_BY(mu_);
  std::shared_ptr<link::Stream> active_ ZELK_GUARDED_BY(mu_);
  bool streamReady_ ZELK_GUARDED_BY(mu_) = false;
  TokenBudget openBudget_ ZELK_GUARDED_BY(mu_);
  bool stopPending_ ZELK_GUARDED_BY(mu_) = false;
  bool pendingGrant_ ZELK_GUARDED_BY(mu_) = false;
  bool pendingStopped_ ZELK_GUARDED_BY(mu_) = false;
  bool resourceLogged_ ZELK_GUARDED_BY(mu_) = false;
  std::string registeredID_ ZELK_GUARDED_BY(mu_);
  std::shared_ptr<base::Signal> registrationReady_ ZELK_GUARDED_BY(mu_) = std::make_shared<base::Signal>();
  std::optional<std::chrono::steady_clock::time_point> frameAt_ ZELK_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> lastImage_ ZELK_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> byteAt_ ZELK_GUARDED_BY(mu_);
  double tokens_ ZELK_GUARDED_BY(mu_) = 0;
  int64_t fps_ ZELK_GUARDED_BY(mu_) = 5;
  int64_t maxWidth_ ZELK_GUARDED_BY(mu_) = 2560;
  int64_t maxHeight_ ZELK_GUARDED_BY(mu_) = 2560;
};

}  // namespace zelk::caps::screen
