/*
 * Holds screen-sharing state for the one link attached at a time, under mu_. Node events drive it:
 * connecting attaches a new link, link-down revokes it and linked runs the OnLinked hook. Grant
 * turns a page-supplied binding into the active session, but only after an audit intent record is
 * written and its checks are repeated. Revocation moves the binding to ended_, resets the active
 * stream, tells the native side through Wiring and writes an audit record. Each change publishes a
 * State, which a per-link states task pushes to the page one stream at a time. Registration ties a
 * link ID to the peer's certificate fingerprint, and AwaitRegistration waits for it.
 */
#include "caps/screen/broker.h"

#include <cctype>

#include <fmt/format.h>

#include "json/writer.h"
#include "link/webrtc/rtc_transport.h"
#include "loop/loop.h"
#include "loop/pool.h"
#include "node/node.h"
#include "rtc/sdp.h"

namespace zelk::caps::screen {

using Clock = std::chrono::steady_clock;

// The state-stream task's wake-up, one per attached link, so that a task
// for an old link never takes the new link's signal.
struct Broker::Attached {
  // Set by publishLocked and cleared by the states task's predicate. A publish made while the task
  // is busy sending is therefore picked up on its next wait, not lost.
  bool wake = false;
  std::vector<std::shared_ptr<loop::Waker>> waiters;
};

// An active state carries binding, scope, limits and reason. An inactive one carries link ID,
// lastSession (explicitly null when there is none) and reason.
std::string EncodeState(const State& s) {
  json::ObjectWriter w;
  w.Field("kind", "screen-state").Field("v", 1).Field("stateSeq", s.StateSeq.text).Field("caps", s.Caps());
  if (s.Active) {
    w.FieldRaw("binding", EncodeBinding(s.Binding))
        .Field("scope", s.Scope)
        .Field("reason", s.Reason)
        .FieldRaw("limits", EncodeLimits(s.Limits));
  } else {
    w.Field("link", s.Link);
    if (s.LastSession) {
      w.Field("lastSession", *s.LastSession);
    } else {
      w.FieldNull("lastSession");
    }
    w.Field("reason", s.Reason);
  }
  return w.Text();
}

// Sent in every hello through OnHello. Scopes and codec are fixed, and limits are the defaults.
std::string SupportJSON() {
  json::ObjectWriter w;
  w.Field("v", 1)
      .Field("scopes", std::vector<std::string>{"window", "display"})
      .Field("codec", "jpeg")
      .FieldRaw("limits", EncodeLimits(DefaultLimits()));
  return w.Text();
}

// Follows the link to its peer connection and parses the remote SDP. Any missing or unparsable
// piece gives ErrAccess.
base::Result<std::string> RemoteFingerprint(const link::Link& l) {
  auto pc = link::UnwrapPeerConnection(l.PeerConnection());
  if (!pc) return ErrAccess;
  auto desc = pc->remoteDescription();
  if (!desc) return ErrAccess;
  auto parsed = rtc::sdp::Parse(desc->sdp);
  if (!parsed.ok()) return ErrAccess;
  // The DTLS layer admits only a certificate matching the description's
  // fingerprint; with exactly one SHA-256 fingerprint that is the
  // certificate's hash.
  std::string found;
  int n = 0;
  // Counts each sha-256 entry and keeps the last one, with colons dropped and letters lowercased:
  // "AB:CD:…" becomes "abcd…".
  for (const auto& f : parsed->fingerprints) {
    if (f.algorithm != "sha-256") continue;
    n++;
    found.clear();
    for (char c : f.value) {
      if (c != ':') found.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  // Needs exactly one sha-256 fingerprint of 64 characters. Two entries are refused even if they
  // are equal.
  if (n != 1 || found.size() != 64) return ErrAccess;
  return found;
}

std::shared_ptr<Broker> Broker::New(Audit audit) { return New(std::move(audit), Wiring{}); }

// Broker must live in a shared_ptr, because Register, Attach, Grant and Linked use weak_from_this
// or shared_from_this.
std::shared_ptr<Broker> Broker::New(Audit audit, Wiring wiring) {
  return std::make_shared<Broker>(std::move(audit), std::move(wiring));
}

Broker::Broker(Audit audit, Wiring wiring) : audit_(std::move(audit)), w_(std::move(wiring)) {
  // All three sequences start with the text "0" until a grant or publish moves them.
  grantSeq_.text = frameSeq_.text = stateSeq_.text = "0";
}

Broker::~Broker() = default;

// Uses the Wiring clock, so a test clock drives the image lease and grant timestamps.
Clock::time_point Broker::now() const { return loop::Now(w_.Clock); }

std::string Broker::LinkID() const {
  base::MutexLock lock(mu_);
  return linkID_;
}

State Broker::Snapshot() const {
  base::MutexLock lock(mu_);
  return state_;
}

// Having no link counts as failed, as does a link reporting an error.
bool Broker::linkFailedLocked() const { return !l_ || static_cast<bool>(l_->Err()); }

namespace {

// Holds the broker weakly, so node handlers do not keep it alive. Once the broker is gone, the
// stream is reset with EACCES.
loop::Task<void> serveScreen(std::weak_ptr<Broker> weak, base::Context ctx, std::shared_ptr<link::Stream> s) {
  auto self = weak.lock();
  if (!self) {
    (void)s->Reset("EACCES");
    co_return;
  }
  co_await self->HandleScreen(ctx, s);
}

loop::Task<void> serveStop(std::weak_ptr<Broker> weak, base::Context ctx, std::shared_ptr<link::Stream> s) {
  auto self = weak.lock();
  if (!self) {
    (void)s->Reset("EACCES");
    co_return;
  }
  co_await self->HandleStop(ctx, s);
}

// OnLinked runs on the loop only if the broker still exists.
loop::Task<void> runLinked(std::weak_ptr<Broker> weak, std::function<void(std::shared_ptr<link::Link>)> fn,
                           std::shared_ptr<link::Link> l) {
  if (weak.lock()) fn(std::move(l));
  co_return;
}

}  // namespace

void Broker::Register(node::Node& node) {
  std::weak_ptr<Broker> weak = weak_from_this();
  node.HandleKind("screen", [weak](base::Context ctx, std::shared_ptr<link::Stream> s) {
    return serveScreen(weak, std::move(ctx), std::move(s));
  });
  node.HandleKind("screen-stop", [weak](base::Context ctx, std::shared_ptr<link::Stream> s) {
    return serveStop(weak, std::move(ctx), std::move(s));
  });
  node.OnHello([](link::Hello& h) { h.Screen = SupportJSON(); });
  // Events without a link are ignored. Other event kinds leave the broker unchanged.
  node.Subscribe([weak](const node::Event& ev) {
    auto self = weak.lock();
    if (!self || !ev.Link) return;
    if (ev.Kind == "connecting") {
      self->Attach(ev.Link);
    } else if (ev.Kind == "link-down") {
      self->RevokeLink(ev.Link, "link-lost");
    } else if (ev.Kind == "linked") {
      self->Linked(ev.Link);
    }
  });
}

void Broker::Linked(std::shared_ptr<link::Link> l) {
  if (w_.OnLinked) loop::Spawn(runLinked(weak_from_this(), w_.OnLinked, std::move(l)));
}

// First revokes whatever the previous link had, without telling the provider. This bumps
// generation_, so a grant in flight for the old link fails its second check. A closed broker stops
// here without attaching.
void Broker::Attach(std::shared_ptr<link::Link> l) {
  RevokeExpected("link-lost", nullptr, false);
  std::shared_ptr<Attached> at;
  std::shared_ptr<base::Signal> oldReady;
  {
    base::MutexLock lock(mu_);
    if (closed_.load()) return;
    // The new link gets a fresh registration signal. Waiters on the old one wake, find linkID_
    // changed and get ErrStale.
    oldReady = registrationReady_;
    registrationReady_ = std::make_shared<base::Signal>();
    registeredID_.clear();
    l_ = l;
    at_ = at = std::make_shared<Attached>();
    linkID_ = ID(16);
    lastSession_.reset();
    resourceLogged_ = false;
    stateSeq_.text = "0";
    grantSeq_.text = "0";
  }
  // Wakes anyone waiting for the old link's registration; outside the lock,
  // as closing runs their callbacks.
  oldReady->Close();
  std::weak_ptr<Broker> weak = weak_from_this();
  std::weak_ptr<link::Link> wl = l;
  // Captures both the broker and the link weakly, so the callback keeps neither alive. RevokeLink
  // then acts only if the link is still the current one.
  l->OnScreenLimit([weak, wl] {
    auto self = weak.lock();
    auto link = wl.lock();
    if (self && link) self->RevokeLink(link, "resource-limit");
  });
  // The task holds a strong reference, so the broker lives while this link's states are sent.
  loop::Spawn(watchLink(shared_from_this(), l, at));
}

// Waits for Ready and then HelloSent, each raced against Done, and a nonzero index ends the task.
// The first state is published only if this link is still attached.
loop::Task<void> Broker::watchLink(std::shared_ptr<Broker> self, std::shared_ptr<link::Link> l,
                                   std::shared_ptr<Attached> at) {
  (void)self;  // kept alive while the link's states are sent
  std::vector<std::stop_token> ready{l->Ready().Token(), l->Done().Token()};
  if (co_await loop::WaitAny(std::move(ready)) != 0) co_return;
  std::vector<std::stop_token> sent{l->HelloSent().Token(), l->Done().Token()};
  if (co_await loop::WaitAny(std::move(sent)) != 0) co_return;
  {
    base::MutexLock lock(mu_);
    if (l_ != l) co_return;
    publishLocked("awaiting-consent");
  }
  co_await states(l, at);
}

// Caller holds mu_. If the sequence cannot advance, sharing is disabled, the binding is dropped,
// the link is closed and the result is false. An active binding replaces the reason with "active".
bool Broker::publishLocked(const std::string& reason) {
  auto next = stateSeq_.Next();
  if (!next.ok()) {
    enabled_.store(false);
    binding_.reset();
    if (l_) {
      auto l = l_;
      loop::Spawn([](std::shared_ptr<link::Link> l) -> loop::Task<void> {
        (void)l->Close();
        co_return;
      }(l));
    }
    return false;
  }
  stateSeq_ = *next;
  State s;
  s.StateSeq = stateSeq_;
  s.Link = linkID_;
  s.LastSession = lastSession_;
  s.Reason = reason;
  if (binding_) {
    s.Active = true;
    s.Binding = *binding_;
    s.Scope = scope_;
    s.Limits = limits_;
    s.Reason = "active";
  }
  state_ = s;
  if (at_) {
    at_->wake = true;
    loop::WakeAll(at_->waiters);
  }
  return true;
}

// state_ is overwritten on every publish, so states published while a send is in progress collapse
// into one send of the latest.
loop::Task<void> Broker::states(std::shared_ptr<link::Link> l, std::shared_ptr<Attached> at) {
  for (;;) {
    // The predicate consumes wake, so each wake sends at most one state. A closed Done with no
    // wake pending ends the loop.
    auto woken = co_await loop::WaitReady<bool>(mu_, &at->waiters, l->Done().Token(), [&]() -> std::optional<bool> {
      if (at->wake) {
        at->wake = false;
        return true;
      }
      if (l->Done().Closed()) return false;
      return std::nullopt;
    });
    if (!woken || !*woken) co_return;
    State s;
    {
      base::MutexLock lock(mu_);
      if (l_ != l) co_return;
      s = state_;
    }
    auto peer = l->PeerHello();
    // The peer's hello is checked before every send. A page lacking screen-state revokes the link
    // as incompatible.
    if (!peer || !peer->HasCap("screen-state")) {
      RevokeLink(l, "incompatible");
      co_return;
    }
    // Each state gets a fresh 10-second context, independent of any other context.
    std::pair<base::Context, base::Canceler> limited = base::WithTimeout({}, std::chrono::seconds(10));
    base::Context lc = limited.first;
    std::string payload = EncodeState(s);
    // Open waits for the page's answer on its thread: the pool keeps the
    // loop free.
    auto openOnPool = [l, lc, payload] { return l->Open(lc, payload, true); };
    auto opened = co_await loop::DefaultPool().Run(std::move(openOnPool));
    // The outer result is the pool run and the inner one the open. A failure in either revokes as
    // stalled.
    if (!opened.ok() || !opened->ok()) {
      RevokeLink(l, "stalled");
      co_return;
    }
    std::shared_ptr<link::Stream> st = **opened;
    (void)st->CloseWrite();
    std::vector<std::stop_token> ends{st->Done().Token(), l->Done().Token()};
    // Waits up to 10 seconds for the page to end the stream. Index 1 means the link ended, and the
    // task stops quietly; a timeout revokes and resets the stream.
    int r = co_await loop::WaitAny(std::move(ends), loop::Now(st->Clock()) + std::chrono::seconds(10), st->Clock());
    if (r == 1) co_return;
    if (r != 0) {
      RevokeLink(l, "stalled");
      (void)st->Reset("ETIMEDOUT");
      co_return;
    }
    std::vector<std::stop_token> linkEnd{l->Done().Token()};
    // Pauses 200ms before the next state, ending early only if the link goes down. Publishes made
    // during the pause are sent as one.
    if (co_await loop::WaitAny(std::move(linkEnd), loop::Now(st->Clock()) + std::chrono::milliseconds(200),
                               st->Clock()) == 0)
      co_return;
  }
}

// generation_ is read before any await. Any revocation or attach during the audit bumps it, and
// the second check then fails with ErrAccess.
loop::Task<base::Error> Broker::Grant(std::string scope, screen::Binding binding, screen::Limits limits) {
  const uint64_t gen = generation_.load();
  if (!authorized()) co_return ErrAccess;
  if (!binding.Valid() || !limits.Valid() || !(scope == "window" || scope == "display")) co_return ErrProto;
  {
    base::MutexLock lock(mu_);
    if (closed_.load() || !l_ || binding_ || pendingGrant_ || stopPending_ || binding.Link != linkID_ ||
        linkFailedLocked()) {
      co_return ErrStale;
    }
    if (w_.RegistrationRequired && registeredID_ != linkID_) co_return ErrAccess;
    auto peer = l_->PeerHello();
    if (!l_->ScreenAllowed() || !peer || !peer->HasCap("screen-state")) co_return ErrAccess;
    auto epoch = binding.GrantEpoch.Value();
    auto last = grantSeq_.Value();
    // The epoch must exceed the last granted one, and the session must differ from the last one.
    // For example, after grant epoch "3", epoch "3" is stale and "4" passes; a replayed binding
    // with a new epoch still fails on its session.
    if (!epoch.ok() || !last.ok() || *epoch <= *last || (lastSession_ && *lastSession_ == binding.Session)) {
      co_return ErrStale;
    }
    if (!audit_) co_return ErrAuditUnavailable;
    // pendingGrant_ makes a second concurrent Grant stale. A revocation during the audit marks
    // pendingStopped_, so it notifies and audits once.
    pendingGrant_ = true;
    pendingStopped_ = false;
  }
  auto a = audit_;
  std::string session = binding.Session;
  auto recordIntent = [a, scope, session] { return Outcome{a("grant-intent", "active", scope, session)}; };
  auto intent = co_await loop::DefaultPool().Run(std::move(recordIntent));
  base::Error auditErr = intent.ok() ? intent->err : intent.error();
  if (auditErr) {
    base::MutexLock lock(mu_);
    // pendingGrant_ is cleared on both paths, so a failed audit does not block later grants.
    pendingGrant_ = false;
    co_return ErrAuditUnavailable;
  }
  {
    base::MutexLock lock(mu_);
    pendingGrant_ = false;
    if (closed_.load() || !l_ || binding.Link != linkID_ || binding_ || stopPending_ || linkFailedLocked() ||
        generation_.load() != gen || !authorized()) {
      co_return ErrAccess;
    }
    enabled_.store(true);
    grantSeq_ = binding.GrantEpoch;
    binding_ = binding;
    ended_.reset();
    endedAckAt_.reset();
    lastSession_ = binding.Session;
    scope_ = scope;
    limits_ = limits;
    frameSeq_.text = "0";
    frameAt_.reset();
    // The image lease and byte timing start at the grant, and tokens_ starts at the full
    // FrameBytes.
    lastImage_ = byteAt_ = now();
    tokens_ = static_cast<double>(limits.FrameBytes);
    // If the state cannot be published, the grant is undone and reported stale.
    if (!publishLocked("active")) {
      binding_.reset();
      enabled_.store(false);
      co_return ErrStale;
    }
  }
  std::weak_ptr<Broker> weak = weak_from_this();
  // The "grant" record is written after the grant takes effect. If it fails, the broker revokes
  // with "audit". The weak pointer lets the broker go away meanwhile.
  loop::Spawn([](std::weak_ptr<Broker> weak, Audit a, std::string scope, std::string session) -> loop::Task<void> {
    auto record = [a, scope, session] { return Outcome{a("grant", "active", scope, session)}; };
    auto done = co_await loop::DefaultPool().Run(std::move(record));
    base::Error err = done.ok() ? done->err : done.error();
    if (!err) co_return;
    if (auto self = weak.lock()) self->Revoke("audit");
  }(weak, a, scope, session));
  co_return base::Error();
}

// Needs the same link object and ID. The session must also match lastSession_, unless AnySession
// is set.
bool Broker::matchesLocked(const Expectation& exp) const {
  if (exp.Link != l_ || exp.LinkID != linkID_) return false;
  if (exp.AnySession) return true;
  return exp.Session == lastSession_;
}

// Returns false only when exp is given and no longer matches. An unknown reason becomes
// "peer-untrusted". Without exp, disabling and the generation bump happen unconditionally, before
// the lock.
bool Broker::RevokeExpected(std::string reason, Expectation* exp, bool tellProvider) {
  if (!ValidRevocationReason(reason)) reason = "peer-untrusted";
  if (!exp) {
    enabled_.store(false);
    generation_.fetch_add(1);
  }
  std::shared_ptr<link::Stream> taken;
  bool wasActive = false, auditResource = false, pendingHit = false;
  {
    base::MutexLock lock(mu_);
    if (exp) {
      if (!matchesLocked(*exp)) return false;
      enabled_.store(false);
      generation_.fetch_add(1);
    }
    wasActive = binding_.has_value();
    // resourceLogged_ resets only in Attach, so a link audits at most one resource-limit refusal,
    // even with nothing active.
    if (reason == "resource-limit" && !resourceLogged_) {
      resourceLogged_ = true;
      auditResource = true;
    }
    if (pendingGrant_ && !pendingStopped_) {
      pendingStopped_ = true;
      pendingHit = true;
    }
    if (binding_) {
      // The ended binding is kept so Acknowledged can record when the page confirmed the stop.
      ended_ = std::move(binding_);
      endedAckAt_.reset();
    }
    binding_.reset();
    taken = std::move(active_);
    active_.reset();
    streamReady_ = false;
    if (l_) publishLocked(reason);
    Revocation rev{reason, l_ ? linkID_ : std::string(), lastSession_};
    const bool pageStop = exp && !exp->AnySession;
    // A page stop uses NativeStop. Otherwise NativeRevoke is told unless nothing was active or
    // pending, the provider was not asked, and no registration-required link is attached.
    if (pageStop && w_.NativeStop) {
      exp->Signal = w_.NativeStop(rev);
    } else if (!wasActive && !pendingHit && !tellProvider && (!w_.RegistrationRequired || !l_)) {
      // Nothing the provider needs to hear.
    } else if (w_.NativeRevoke) {
      auto sig = w_.NativeRevoke(rev);
      if (exp) exp->Signal = sig;
    }
  }
  // The taken stream is reset after mu_ is released.
  if (taken) {
    loop::Spawn([](std::shared_ptr<link::Stream> s) -> loop::Task<void> {
      (void)s->Reset("EACCES");
      co_return;
    }(taken));
  }
  if ((wasActive || pendingHit || auditResource) && audit_) {
    audit(reason == "resource-limit" ? "refusal" : "stop", reason, "", "");
  }
  return true;
}

// Writes the record on the pool and discards the result.
void Broker::audit(std::string event, std::string reason, std::string scope, std::string session) {
  loop::Spawn(
      [](Audit a, std::string event, std::string reason, std::string scope, std::string session) -> loop::Task<void> {
        auto record = [a, event, reason, scope, session] { return Outcome{a(event, reason, scope, session)}; };
        auto done = co_await loop::DefaultPool().Run(std::move(record));
        (void)done;
      }(audit_, std::move(event), std::move(reason), std::move(scope), std::move(session)));
}

// Ignores any link but the current one. AnySession matches whatever session is there, and the
// provider is always told.
void Broker::RevokeLink(const std::shared_ptr<link::Link>& l, std::string reason) {
  Expectation exp;
  {
    base::MutexLock lock(mu_);
    if (!l || l != l_) return;
    exp.Link = l;
    exp.LinkID = linkID_;
    exp.AnySession = true;
  }
  RevokeExpected(std::move(reason), &exp, true);
}

// Only the first acknowledgement of an ended binding is kept, and only while no new binding
// exists.
void Broker::Acknowledged(uint64_t at) {
  base::MutexLock lock(mu_);
  if (ended_ && !binding_ && !endedAckAt_) endedAckAt_ = at;
}

void Broker::Revoke(std::string reason) { RevokeExpected(std::move(reason), nullptr, false); }

// closed_ is set before revoking, so Attach, Grant and registration refuse from then on.
void Broker::Close() {
  closed_.store(true);
  Revoke("peer-lost");
}

// Expires when no image has arrived for over 2 seconds on the broker's clock. Revoke is called
// after the lock scope ends because RevokeExpected takes mu_ itself.
void Broker::CheckImageLease() {
  bool expired = false;
  {
    base::MutexLock lock(mu_);
    expired = binding_ && lastImage_ && now() - *lastImage_ > std::chrono::seconds(2);
  }
  if (expired) Revoke("stalled");
}

base::Result<LinkRegistration> Broker::RegistrationSnapshot(const std::shared_ptr<link::Link>& l) {
  base::MutexLock lock(mu_);
  if (closed_.load() || !l || l != l_ || linkFailedLocked()) return ErrStale;
  // A Wiring fingerprint function replaces the SDP-derived one.
  auto fp = w_.Fingerprint ? w_.Fingerprint(*l) : RemoteFingerprint(*l);
  if (!fp.ok()) return ErrAccess;
  return LinkRegistration{l, linkID_, *fp};
}

bool Broker::RegistrationCurrent(const LinkRegistration& r) {
  base::MutexLock lock(mu_);
  // True only while the same link object and ID are attached, the broker is open and the link is
  // healthy.
  return r.Link && !closed_.load() && r.Link == l_ && r.ID == linkID_ && !linkFailedLocked();
}

bool Broker::CompleteRegistration(const LinkRegistration& r) {
  std::shared_ptr<base::Signal> ready;
  {
    base::MutexLock lock(mu_);
    if (!r.Link || closed_.load() || r.Link != l_ || r.ID != linkID_ || linkFailedLocked()) return false;
    registeredID_ = r.ID;
    ready = registrationReady_;
  }
  // Closing the signal outside the lock wakes AwaitRegistration callers for this link.
  ready->Close();
  return true;
}

// Does nothing when registration is not required. Otherwise it waits for the link's signal or the
// stop token until the deadline on the broker's clock.
loop::Task<base::Error> Broker::AwaitRegistration(Clock::time_point deadline, std::string linkID,
                                                  std::stop_token stop) {
  if (!w_.RegistrationRequired) co_return base::Error();
  std::shared_ptr<base::Signal> ready;
  {
    base::MutexLock lock(mu_);
    if (!l_ || linkID != linkID_) co_return ErrStale;
    ready = registrationReady_;
  }
  std::vector<std::stop_token> tokens{ready->Token(), stop};
  int r = co_await loop::WaitAny(std::move(tokens), deadline, w_.Clock);
  // A stop or an expired deadline gives ErrAccess.
  if (r != 0) co_return ErrAccess;
  base::MutexLock lock(mu_);
  // The signal also closes when Attach replaces the link. Re-checking the IDs separates that case
  // (ErrStale) from a completed registration.
  if (closed_.load() || linkID != linkID_ || registeredID_ != linkID) co_return ErrStale;
  co_return base::Error();
}

}  // namespace zelk::caps::screen
