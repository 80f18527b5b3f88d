/*
 * Drives the page side of signaling for tests. Each hello or Offer builds an Exchange: a peer
 * connection plus a page-role link, tagged with a nonce. Deliver routes the node's answer,
 * candidates and bye only to the current exchange. Replaced exchanges stay in old_ until the
 * destructor closes them. MemoryConn is an in-memory signal::Conn: Push and EndInput feed a shared
 * queue and wake waiters, Recv waits on that queue, and Send hands each message straight to the
 * page callback.
 */
#include "testpeer/page_peer.h"

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "link/webrtc/rtc_transport.h"
#include "loop/wait.h"
#include "rtc/api.h"
#include "rtc/peer_connection.h"

namespace zelk::testpeer {

struct PagePeer::Exchange {
  std::string nonce;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<link::Link> l;
  // Candidates gathered before the offer went out wait here, so the node
  // sees the offer first.
  base::Mutex mu;
  // Set only after the offer and every pending candidate have gone out. Because it is read and
  // written under mu, each candidate is either queued or sent directly, never both.
  bool offered ZELK_GUARDED_BY(mu) = false;
  std::vector<signal::Message> pending ZELK_GUARDED_BY(mu);
};

PagePeer::PagePeer(link::Options options, SendFunc send) : options_(std::move(options)), send_(std::move(send)) {}

base::Result<std::unique_ptr<PagePeer>> PagePeer::New(link::Options options, SendFunc send) {
  std::unique_ptr<PagePeer> p(new PagePeer(std::move(options), std::move(send)));
  rtc::Settings settings;
  settings.loopbackOnly = true;
  p->api_ = std::make_unique<rtc::API>(std::move(settings));
  return p;
}

PagePeer::~PagePeer() {
  std::vector<std::shared_ptr<Exchange>> all;
  {
    base::MutexLock lock(mu_);
    all = std::move(old_);
    if (cur_) all.push_back(std::move(cur_));
  }
  for (auto& ex : all) {
    (void)ex->l->Close();  // shutting down: nobody to report to
    ex->l.reset();
    ex->pc->Close();
  }
  all.clear();
  api_.reset();
}

base::Error PagePeer::Offer(const std::string& nonce) {
  auto pc = rtc::PeerConnection::New(*api_, rtc::Configuration{});
  if (!pc.ok()) return pc.error();
  auto ex = std::make_shared<Exchange>();
  ex->nonce = nonce;
  ex->pc = *pc;
  // The page role creates the control channel here, so the offer carries
  // the data section.
  auto l = link::Link::New(link::WrapPeerConnection(ex->pc), link::kRolePage, options_);
  if (!l.ok()) return l.error();
  ex->l = *l;
  SendFunc send = send_;
  std::weak_ptr<Exchange> weak = ex;
  // The callback holds only a weak reference, so the stack keeping the callback does not keep the
  // exchange alive. A null candidate still yields a "candidate" message, with no candidate field.
  ex->pc->OnIceCandidate([send, weak, nonce](std::optional<rtc::IceCandidateInit> c) {
    auto ex = weak.lock();
    if (!ex) return;
    signal::Message m{.t = "candidate", .nonce = nonce};
    if (c) m.candidate = signal::Candidate{c->candidate, c->sdpMid, c->sdpMLineIndex, c->usernameFragment};
    base::MutexLock lock(ex->mu);
    if (!ex->offered) {
      ex->pending.push_back(std::move(m));
      return;
    }
    send(m);
  });
  auto offer = ex->pc->CreateOffer();
  if (!offer.ok()) return offer.error();
  {
    // The old exchange stays up: the node, not the page, ends it when the
    // new offer arrives.
    base::MutexLock lock(mu_);
    if (cur_) old_.push_back(std::move(cur_));
    cur_ = ex;
  }
  if (auto err = ex->pc->SetLocalDescription(*offer)) return err;
  // ex->mu stays held while the offer and the queued candidates are sent. A candidate firing
  // meanwhile waits, then goes out after them, so the node sees the offer first.
  base::MutexLock lock(ex->mu);
  send_(signal::Message{.t = "offer", .nonce = nonce, .sdp = offer->sdp});
  for (const auto& m : ex->pending) send_(m);
  ex->pending.clear();
  ex->offered = true;
  return {};
}

base::Error PagePeer::Deliver(const signal::Message& m) {
  if (m.t == "hello") return Offer(m.nonce);
  std::shared_ptr<Exchange> ex;
  {
    base::MutexLock lock(mu_);
    ex = cur_;
  }
  // A message whose nonce is not the current exchange's, or one arriving before any offer, is
  // dropped without error.
  if (!ex || m.nonce != ex->nonce) return {};
  if (m.t == "answer") return ex->pc->SetRemoteDescription({rtc::SdpType::kAnswer, m.sdp});
  if (m.t == "candidate") {
    // A missing or empty candidate is ignored rather than passed to AddIceCandidate.
    if (!m.candidate || m.candidate->candidate.empty()) return {};
    const auto& c = *m.candidate;
    return ex->pc->AddIceCandidate(rtc::IceCandidateInit{c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment});
  }
  if (m.t == "bye") (void)ex->l->Close();  // the page ends its side; the node already left
  return {};
}

std::shared_ptr<link::Link> PagePeer::Link() const {
  base::MutexLock lock(mu_);
  return cur_ ? cur_->l : nullptr;
}

base::Result<std::shared_ptr<link::Link>> PagePeer::WaitLinked(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::shared_ptr<link::Link> l;
  // Polls every 10 ms for the first offer, then waits on the link's Ready and Done with the same
  // deadline. Index 0 returns the link, 1 the link's error, and anything else is a time-out.
  while (!(l = Link())) {
    if (std::chrono::steady_clock::now() > until) return base::Error::New("page peer: no offer made");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int idx = base::WaitAny({l->Ready().Token(), l->Done().Token()}, until);
  if (idx == 0) return l;
  if (idx == 1) return base::Wrap(l->Err(), "page peer");
  return base::Error::New("page peer: no HELLO from the node in time");
}

void PagePeer::Bye(const std::string& reason) {
  std::shared_ptr<Exchange> ex;
  {
    base::MutexLock lock(mu_);
    ex = cur_;
  }
  if (ex) send_(signal::Message{.t = "bye", .nonce = ex->nonce, .reason = reason});
}

struct MemoryConn::State {
  base::Mutex mu;
  std::deque<signal::Message> queue ZELK_GUARDED_BY(mu);
  base::Error end ZELK_GUARDED_BY(mu);
  std::vector<std::shared_ptr<loop::Waker>> waiters ZELK_GUARDED_BY(mu);
};

MemoryConn::MemoryConn(std::function<void(const signal::Message&)> toPage)
    : toPage_(std::move(toPage)), st_(std::make_shared<State>()) {}

void MemoryConn::Push(signal::Message m) {
  base::MutexLock lock(st_->mu);
  st_->queue.push_back(std::move(m));
  loop::WakeAll(st_->waiters);
}

void MemoryConn::EndInput() {
  base::MutexLock lock(st_->mu);
  // Only the first of EndInput or Close sets the end error. For example, after EndInput then
  // Close, Recv still returns ErrEOF.
  if (!st_->end) st_->end = base::ErrEOF;
  loop::WakeAll(st_->waiters);
}

loop::Task<base::Result<signal::Message>> MemoryConn::Recv(base::Context ctx) {
  // The copy keeps State alive for the lambda and the suspended coroutine.
  auto st = st_;
  auto m = co_await loop::WaitReady<base::Result<signal::Message>>(
      st->mu, &st->waiters, ctx.StopToken(), [&]() -> std::optional<base::Result<signal::Message>> {
        st->mu.AssertHeld();  // WaitReady holds it
        // A done context wins; otherwise queued messages come before the end error, so everything
        // pushed before EndInput is still read.
        if (ctx.Done()) return ctx.Err();
        if (!st->queue.empty()) {
          signal::Message m = std::move(st->queue.front());
          st->queue.pop_front();
          return m;
        }
        if (st->end) return st->end;
        return std::nullopt;
      });
  // An empty result from WaitReady is reported as ErrCanceled.
  if (!m) co_return base::ErrCanceled;
  co_return std::move(*m);
}

loop::Task<base::Error> MemoryConn::Send(base::Context, signal::Message m) {
  toPage_(m);
  co_return base::Error();
}

base::Error MemoryConn::Close() {
  base::MutexLock lock(st_->mu);
  if (!st_->end) st_->end = signal::ErrSignalClosed;
  loop::WakeAll(st_->waiters);
  return {};
}

}  // namespace zelk::testpeer
