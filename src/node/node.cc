/*
 * Serves signaling for one node: each offer is answered with a new link that becomes the current
 * link, candidates and byes are applied only to that link's nonce, and every way out of Serve ends
 * the current link with a bye and waits for its watcher. Sends from the links' outboxes pass
 * through a shared Gate, which Serve closes before returning and then waits for the sends still in
 * flight. Capabilities, handlers, hello hooks and subscribers are registries under their own
 * locks. Each handler is wrapped so that running tasks are counted, which the destructor waits
 * for, and so that stream events reach the subscribers.
 */
#include "node/node.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "link/webrtc/answer.h"
#include "base/signal.h"
#include "loop/loop.h"
#include "loop/wait.h"
#include "rtc/api.h"
#include "signal/message.h"

namespace zelk::node {

namespace {

// The limit on the bye's send in endCurrent, measured on cfg_.Clock.
constexpr auto kByeTimeout = std::chrono::seconds(2);
constexpr auto kConnectTimeout = std::chrono::seconds(30);

}  // namespace

// The node's current link inside Serve.
struct Node::Current {
  // The offer's nonce; serveLoop applies candidates and byes only when their nonce equals it.
  std::string nonce;
  std::shared_ptr<link::Link> l;
  base::Mutex mu;
  // Empty when the link went down without endCurrent, which lets annotateLinkDown report the
  // link's own error instead.
  std::string reason ZELK_GUARDED_BY(mu);  // why the node ended it
  // Closed when watch finishes, so endCurrent can wait for the link-down event to have been
  // emitted.
  base::Signal watched;
};

// Serve finds this detail again through base::As on the context's cause and sends its text in the
// bye.
base::Error MakeBye(std::string reason) { return base::Error(std::make_shared<Bye>(std::move(reason))); }

std::string DefaultHost() {
  // Zero-filled, and gethostname gets one byte less, so a truncated name still ends in a null.
  char buf[256] = {};
  std::string host;
  if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  // With no dot, find returns npos and substr keeps the whole name; "Box.local" becomes "Box",
  // then "box" below.
  host = host.substr(0, host.find('.'));
  // The cast avoids passing a negative char to tolower.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host.empty() ? "zelk" : host;
}

// Empty callbacks become no-ops, so later code calls Logf and Status without checking them.
Node::Node(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Logf) cfg_.Logf = [](const std::string&) {};
  if (!cfg_.Status) cfg_.Status = [](const std::string&) {};
  if (cfg_.Host.empty()) cfg_.Host = DefaultHost();
  if (cfg_.Name.empty()) cfg_.Name = "zelk on " + cfg_.Host;
  if (cfg_.Mode.empty()) cfg_.Mode = "local";
}

Node::~Node() {
  {
    // running_ counts wrapped handler tasks; each one's guard notifies when the count drops to
    // zero.
    base::MutexLock running(runningMu_);
    while (running_ != 0) runningCv_.Wait(runningMu_);
  }
  // Links hold callbacks into the engine: they are gone by now (Serve has
  // waited for every watch task), so the engine can stop its threads.
  base::MutexLock lock(apiMu_);
  api_.reset();
}

void Node::Advertise(const std::string& name) {
  base::WriterLock lock(capsMu_);
  // Duplicate names are ignored, and announcement order is kept.
  if (std::find(caps_.begin(), caps_.end(), name) == caps_.end()) caps_.push_back(name);
}

void Node::Withdraw(const std::string& name) {
  base::WriterLock lock(capsMu_);
  // Removes every copy of the name; an unknown name is a no-op.
  caps_.erase(std::remove(caps_.begin(), caps_.end(), name), caps_.end());
}

std::vector<std::string> Node::Caps() const {
  base::ReaderLock lock(capsMu_);
  // Returns a copy, so callers iterate without holding the lock.
  return caps_;
}

void Node::Handle(const std::string& capability, const std::string& kind, link::Handler handler) {
  Advertise(capability);
  // A later call for the same kind replaces the handler, but the earlier capability stays
  // advertised.
  handlers_[kind] = std::move(handler);
}

void Node::HandleKind(const std::string& kind, link::Handler handler) { handlers_[kind] = std::move(handler); }

void Node::OnHello(HelloHook hook) { helloHooks_.push_back(std::move(hook)); }

void Node::SetSSHHostKey(std::string key) { sshHostKey_ = std::move(key); }

policy::Dialer Node::Dialer() const {
  policy::Dialer d = policy::NewDialer(cfg_.Policy);
  d.base.timeout = kConnectTimeout;
  d.base.lookups = lookups_;
  d.hosts = cfg_.Hosts;
  return d;
}

policy::Resolver Node::Resolver() const {
  policy::Resolver r = policy::NewResolver(cfg_.Policy);
  r.hosts = cfg_.Hosts;
  r.lookups = lookups_;
  return r;
}

rtc::API& Node::API() {
  base::MutexLock lock(apiMu_);
  // Passes loopback as included; the destructor resets the engine after all handler tasks end.
  if (!api_) api_ = link::NewAPI(cfg_.Logf, /*includeLoopback=*/true, cfg_.Redact);
  return *api_;
}

link::Hello Node::Hello() const {
  link::Hello h;
  h.Name = cfg_.Name;
  h.Host = cfg_.Host;
  h.Version = cfg_.Version;
  h.Mode = cfg_.Mode;
  h.Node = signal::ProcessNodeID();
  h.Caps = Caps();
  h.Routes = link::Routes{.Prefixes = cfg_.Prefixes, .Exit = cfg_.Exit};
  h.SSHHostKey = sshHostKey_;
  if (cfg_.Policy) {
    // Left unset when cfg_.Policy tests false.
    h.Policy = link::Policy{.Allow = cfg_.Policy.Allow(), .Deny = cfg_.Policy.Deny(), .Summary = cfg_.Policy.Summary()};
  }
  // Hooks run last, so they can overwrite any field set above.
  for (const auto& hook : helloHooks_) hook(h);
  return h;
}

link::Options Node::Options() {
  link::Options o;
  o.Hello = Hello();
  // Wrapped with its kind so that the stream events name it.
  for (const auto& [kind, handler] : handlers_) o.Handlers[kind] = counted(kind, handler);
  o.Logf = cfg_.Logf;
  o.Clock = cfg_.Clock;
  return o;
}

std::function<void()> Node::Subscribe(std::function<void(const Event&)> fn) {
  uint64_t id;
  {
    base::WriterLock lock(subsMu_);
    // Ids start at 1; ids_ keeps subscription order, and emit calls subscribers in that order.
    id = ++next_;
    subs_[id] = std::move(fn);
    ids_.push_back(id);
  }
  // Shared by every copy of the returned function, so only the first call erases.
  auto once = std::make_shared<std::once_flag>();
  // Captures this, so it must be called while the node still exists.
  return [this, id, once] {
    std::call_once(*once, [&] {
      base::WriterLock lock(subsMu_);
      subs_.erase(id);
      ids_.erase(std::remove(ids_.begin(), ids_.end(), id), ids_.end());
    });
  };
}

void Node::emit(const Event& ev) {
  std::vector<std::function<void(const Event&)>> fns;
  {
    base::ReaderLock lock(subsMu_);
    fns.reserve(ids_.size());
    // The callbacks are copied under the reader lock and called after it is released, so a
    // subscriber may subscribe or unsubscribe from inside its callback; one removed after the copy
    // still gets this event.
    for (uint64_t id : ids_) fns.push_back(subs_.at(id));
  }
  for (const auto& fn : fns) fn(ev);
}

bool Node::hasSubscribers() const {
  base::ReaderLock lock(subsMu_);
  return !ids_.empty();
}

void Node::Dropped(const link::Stream& stream, int64_t count) {
  // A zero or negative count emits nothing.
  if (count <= 0) return;
  emit(Event{.Kind = "dropped", .Link = stream.Link(), .Stream = stream.Kind(), .Count = count});
}

void Node::Credential(const node::Credential& cred) { emit(Event{.Kind = "credential", .Cred = cred}); }

link::Handler Node::counted(const std::string& kind, link::Handler handler) {
  return [this, kind, handler](base::Context ctx, std::shared_ptr<link::Stream> s) -> loop::Task<void> {
    // The node waits for every counted task before it goes away.
    struct Running {
      Node* n;
      explicit Running(Node* n) : n(n) {
        base::MutexLock lock(n->runningMu_);
        ++n->running_;
      }
      ~Running() {
        base::MutexLock lock(n->runningMu_);
        if (--n->running_ == 0) n->runningCv_.NotifyAll();
      }
    } running(this);
    // Decided once, when the stream opens: without subscribers, neither event is emitted and the
    // stream's end is not awaited.
    bool counted = hasSubscribers();
    if (counted) emit(Event{.Kind = "stream-open", .Link = s->Link(), .Stream = kind});
    auto handled = handler(ctx, s);
    co_await std::move(handled);
    if (!counted) co_return;
    // A handler may hand its stream on and return before it finishes.
    std::vector<std::stop_token> done{s->Done().Token()};
    // Waits for the stream itself to end, so "stream-close" carries its final error.
    co_await loop::WaitAny(std::move(done));
    emit(Event{.Kind = "stream-close", .Link = s->Link(), .Stream = kind, .Err = s->Err()});
  };
}

std::string Node::PeerOrigin(const std::shared_ptr<link::Link>& l) const {
  base::MutexLock lock(originsMu_);
  auto it = origins_.find(l.get());
  // Empty when the offer had no origin or the link is already down.
  return it == origins_.end() ? std::string() : it->second;
}

// The node's sends through the serving Conn: the answer outboxes of its
// links and the bye. Serve closes the gate on its way out and waits for the
// sends in flight, so that no task touches the Conn after Serve ends.
struct Node::Gate {
  explicit Gate(signal::Conn* c) : conn(c) {}
  base::Mutex mu;
  // Set to null by Close; Send then refuses without touching the Conn.
  signal::Conn* conn ZELK_GUARDED_BY(mu);  // null once closed
  int inflight ZELK_GUARDED_BY(mu) = 0;
  std::vector<std::shared_ptr<loop::Waker>> idle ZELK_GUARDED_BY(mu);

  // Holds the gate by shared_ptr, so it outlives Serve for as long as outboxes send.
  static loop::Task<base::Error> Send(std::shared_ptr<Gate> g, base::Context ctx, signal::Message m) {
    signal::Conn* conn;
    {
      base::MutexLock lock(g->mu);
      if (!g->conn) co_return signal::ErrSignalClosed;
      conn = g->conn;
      ++g->inflight;
    }
    // The guard decrements even if the send throws; the last send in flight wakes any Close
    // waiting.
    struct Done {
      Gate* g;
      ~Done() {
        base::MutexLock lock(g->mu);
        if (--g->inflight == 0) loop::WakeAll(g->idle);
      }
    } done{g.get()};
    auto send = conn->Send(std::move(ctx), std::move(m));
    co_return co_await std::move(send);
  }

  loop::Task<void> Close() {
    auto w = std::make_shared<loop::Waker>();
    {
      base::MutexLock lock(mu);
      conn = nullptr;
      // The waker is registered under the same lock that Done takes, so the last send cannot
      // finish unseen.
      if (inflight == 0) co_return;
      idle.push_back(w);
    }
    co_await w->Wait();
  }
};

namespace {

// For example, a runtime_error "recv threw" becomes "node: serving failed: recv threw".
base::Error FromException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return base::Errorf("node: serving failed: {}", ex.what());
  } catch (...) {
    return base::Error::New("node: serving failed");
  }
}

}  // namespace

loop::Task<base::Error> Node::Serve(base::Context ctx, signal::Conn& conn) {
  // The links' outboxes send under a context of their own, ended on the way
  // out: a stalled transport then holds up nothing.
  auto [serveCtx, cancelServe] = base::WithCancel(ctx);
  auto gate = std::make_shared<Gate>(&conn);
  // serveLoop updates this by reference, so the link current at exit is ended even when the loop
  // throws.
  std::shared_ptr<Current> cur;
  base::Error result;
  std::exception_ptr escaped;
  try {
    auto serving = serveLoop(serveCtx, conn, gate, cur);
    result = co_await std::move(serving);
  } catch (...) {
    // Caught so that the exit path below still runs; the error is returned after it.
    escaped = std::current_exception();
  }
  // Every way out ends the current link with a bye, also when the task was
  // cancelled from outside: the waits below must still run.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  std::string exitReason = "zelk is exiting";
  if (const Bye* b = base::As<Bye>(ctx.Cause())) exitReason = b->Text();
  auto end = endCurrent(std::move(cur), conn, exitReason, /*bye=*/true);
  co_await std::move(end);
  // Ends the outboxes' context, so that a stalled send cannot hold up the gate's Close.
  cancelServe.Cancel();
  co_await gate->Close();
  if (escaped) co_return FromException(escaped);
  // Cancellation and end of input count as a clean end; any other Recv error, such as "transport
  // broke", is returned.
  if (ctx.Done() || base::Is(result, base::ErrEOF)) co_return base::Error();
  co_return result;
}

loop::Task<base::Error> Node::serveLoop(base::Context ctx, signal::Conn& conn, std::shared_ptr<Gate> gate,
                                        std::shared_ptr<Current>& cur) {
  for (;;) {
    auto recv = conn.Recv(ctx);
    auto msg = co_await std::move(recv);
    // Any Recv error ends the loop, including end of input.
    if (!msg.ok()) co_return msg.error();
    const signal::Message& m = *msg;
    if (m.t == "offer") {
      auto old = std::move(cur);
      // No bye, since the page has moved on; the old link is fully ended first, so its "link-down"
      // comes before the new link's "connecting".
      auto end = endCurrent(std::move(old), conn, "replaced by a new offer", /*bye=*/false);
      co_await std::move(end);
      auto answering = answer(ctx, gate, m);
      // Null when the offer could not be answered, so later candidates and byes find no current
      // link.
      cur = co_await std::move(answering);
    } else if (m.t == "candidate") {
      if (cur && m.nonce == cur->nonce) {
        auto adding = link::AddCandidate(ctx, cur->l, m.candidate);
        if (auto err = co_await std::move(adding)) {
          cfg_.Logf(fmt::format("node: candidate: {}", err));
        }
      }
    } else if (m.t == "bye") {
      if (cur && m.nonce == cur->nonce) {
        // The reason comes from the page, so its control characters are escaped before printing.
        status(fmt::format("link closed by wendle: {}", base::EscapeUnprintable(m.reason)));
        auto old = std::move(cur);
        auto end = endCurrent(std::move(old), conn, m.reason, /*bye=*/false);
        co_await std::move(end);
      }
    }
  }
}

loop::Task<std::shared_ptr<Node::Current>> Node::answer(base::Context ctx, std::shared_ptr<Gate> gate,
                                                        signal::Message offer) {
  rtc::API& api = API();
  // The outbox sends through the gate rather than the Conn directly.
  link::SendFunc send = [gate](base::Context c, signal::Message m) {
    return Gate::Send(gate, std::move(c), std::move(m));
  };
  auto answering = link::Answer(ctx, api, std::move(send), offer, Options(), cfg_.Certificates);
  auto l = co_await std::move(answering);
  // Reported as a "link-down" without a link; serving goes on.
  if (!l.ok()) {
    status(fmt::format("could not answer wendle: {}", l.error()));
    emit(Event{.Kind = "link-down", .Err = l.error()});
    co_return nullptr;
  }
  auto cur = std::make_shared<Current>();
  cur->nonce = offer.nonce;
  cur->l = *l;
  if (!offer.origin.empty()) {
    base::MutexLock lock(originsMu_);
    origins_[cur->l.get()] = offer.origin;
  }
  emit(Event{.Kind = "connecting", .Link = cur->l});
  // The completion closes watched only on error, because watch's own guard closes it otherwise.
  loop::Spawn(watch(cur), [cur](base::Error err) {
    // A watch never throws; should it, the link must not look watched forever.
    if (err) cur->watched.Close();
  });
  co_return cur;
}

loop::Task<void> Node::endCurrent(std::shared_ptr<Current> cur, signal::Conn& conn, std::string reason, bool bye) {
  // Nothing is current, for example after a failed answer.
  if (!cur) co_return;
  {
    base::MutexLock lock(cur->mu);
    // Set before the close, so that watch puts this reason into "link-down".
    cur->reason = reason;
  }
  if (bye) {
    // A context of its own: the serving context may already be cancelled.
    auto [byeCtx, cancel] =
        loop::WithDeadline(base::Context::Background(), loop::Now(cfg_.Clock) + kByeTimeout, cfg_.Clock);
    try {
      // The bye's outcome is ignored; on timeout the context's deadline ends it.
      auto send = conn.Send(byeCtx, signal::Message{.t = "bye", .nonce = cur->nonce, .reason = reason});
      (void)co_await std::move(send);
    } catch (...) {
      // The link is closed below all the same.
    }
  }
  // Ended on purpose: the watcher reports how it went down. Waited for, so
  // that the next link starts on a network thread done with this one.
  auto closing = link::Close(base::Context::Background(), cur->l);
  (void)co_await std::move(closing);
  // Returns only once watch has emitted "link-down".
  auto watched = loop::WaitAny({cur->watched.Token()});
  co_await std::move(watched);
}

loop::Task<void> Node::watch(std::shared_ptr<Current> cur) {
  // Closed on every way out: Serve waits for it.
  struct Watched {
    base::Signal& s;
    ~Watched() { s.Close(); }
  } watched{cur->watched};
  const auto& l = cur->l;
  // Index 0 means Ready came first; when Done wins, no "linked" is emitted.
  auto ready = loop::WaitAny({l->Ready().Token(), l->Done().Token()});
  if (co_await std::move(ready) == 0) {
    std::optional<link::Hello> peer = l->PeerHello();
    // Falls back to "wendle" when the peer sent no hello or no name.
    std::string name = peer && !peer->Name.empty() ? peer->Name : "wendle";
    status(fmt::format("link up with {}", base::Quote(name)));
    emit(Event{.Kind = "linked", .Link = l, .Peer = peer});
  }
  auto done = loop::WaitAny({l->Done().Token()});
  co_await std::move(done);
  {
    base::MutexLock lock(originsMu_);
    // The origin lasts only while the link is up.
    origins_.erase(l.get());
  }
  Event ev{.Kind = "link-down", .Link = l};
  {
    base::MutexLock lock(cur->mu);
    ev.Reason = cur->reason;
  }
  annotateLinkDown(ev, l->Err());
  emit(ev);
}

void Node::annotateLinkDown(Event& ev, const base::Error& err) {
  // Nothing is added when the node chose the reason, when there is no error, or when the link was
  // closed on purpose.
  if (!ev.Reason.empty() || !err || base::Is(err, link::ErrClosed)) return;
  if (base::Is(err, link::ErrRefusalStorm)) {
    status(err.Text());
    // A refusal storm's text becomes the reason instead of an error.
    ev.Reason = err.Text();
    return;
  }
  status(fmt::format("link down: {}", err));
  ev.Err = err;
}

}  // namespace zelk::node
