/*
 * Connects two in-memory peer connections, each with its own EventLoop thread: a send posts
 * delivery onto the receiver's loop, and channel creation posts an announcement to the peer and an
 * open event to the creator. Channels and connections queue events in an inbox until handlers are
 * set. Sides reach each other and their channels only through weak pointers.
 */
#include "link/testing/memory_transport.h"

#include <chrono>
#include <cstdlib>

#include "base/mutex.h"

namespace zelk::link::testing {

namespace {

// How many loop threads are running an event. An event can drop the last
// reference to a link, and with it the loop itself, whose thread is then let
// go: such a thread may still be destroying the link while the test binary
// returns from main, and must not be while the process destroys its globals
// (the link's error values among them).
struct Busy {
  base::Mutex mu;
  base::CondVar cv;
  int events ZELK_GUARDED_BY(mu) = 0;
};

Busy& busy() {
  static Busy* b = new Busy;  // outlives every thread that uses it
  return *b;
}

void Enter() {
  base::MutexLock lock(busy().mu);
  ++busy().events;
}

void Leave() {
  base::MutexLock lock(busy().mu);
  --busy().events;
  busy().cv.NotifyAll();
}

// Registered when the first loop is made, so that it runs at exit before
// the globals made before it are destroyed.
void WaitIdle() {
  Busy& b = busy();
  base::MutexLock lock(b.mu);
  // Waits at most 30 seconds, then lets exit go on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (b.events != 0 && std::chrono::steady_clock::now() < until) b.cv.WaitUntil(b.mu, until);
}

}  // namespace

// The thread holds its own reference to State, not this, so it outlives an EventLoop destroyed
// from inside one of its events.
EventLoop::EventLoop()
    : thread_([st = st_] {
        base::UniqueLock lock(st->mu);
        for (;;) {
          while (!st->stop && st->queue.empty()) st->work.Wait(st->mu);
          // Stop is checked before the queue, so events queued at destruction never run.
          if (st->stop) return;
          auto fn = std::move(st->queue.front());
          st->queue.pop_front();
          Enter();
          lock.unlock();
          fn();
          // Destroying the closure while still counted as busy releases its captures, perhaps the
          // last link reference, before exit may proceed.
          fn = nullptr;
          // From here on the thread touches only its own state.
          Leave();
          lock.lock();
          ++st->ran;
          st->drained.NotifyAll();
        }
      }) {
  static const bool waitsAtExit = (std::atexit(WaitIdle) == 0);
  (void)waitsAtExit;
}

EventLoop::~EventLoop() {
  {
    base::MutexLock lock(st_->mu);
    st_->stop = true;
    st_->work.NotifyAll();
    st_->drained.NotifyAll();
  }
  // An event on this thread may drop the last owner; joining itself would deadlock, so the thread
  // is detached and leaves at its next stop check.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
  // Break cycles through events that will never run.
  std::deque<std::function<void()>> rest;
  {
    base::MutexLock lock(st_->mu);
    rest.swap(st_->queue);
  }
}

void EventLoop::Post(std::function<void()> fn) {
  {
    base::MutexLock lock(st_->mu);
    // A dropped event is not counted in posted, so Drain's target stays reachable.
    if (st_->stop) return;
    st_->queue.push_back(std::move(fn));
    ++st_->posted;
  }
  // Told after the lock is let go, so that the thread it wakes does not
  // at once wait for the lock again.
  st_->work.NotifyOne();
}

void EventLoop::Drain() {
  base::MutexLock lock(st_->mu);
  // Waits only for events posted before the call: with posted 5 and ran 3, for two more; a stop
  // ends the wait too.
  uint64_t target = st_->posted;
  while (st_->ran < target && !st_->stop) st_->drained.Wait(st_->mu);
}

// Channels.

MemoryDataChannel::MemoryDataChannel(std::string label, std::shared_ptr<EventLoop> loop, ChannelState state)
    : label_(std::move(label)), loop_(std::move(loop)), state_(state) {}

void MemoryDataChannel::SetEvents(ChannelEvents events) {
  {
    base::MutexLock lock(mu_);
    events_ = std::move(events);
    hasEvents_ = true;
  }
  // Queued events run from a posted drain, on the loop thread rather than the caller's.
  std::weak_ptr<MemoryDataChannel> weak = weak_from_this();
  loop_->Post([weak] {
    if (auto self = weak.lock()) {
      base::MutexLock lock(self->mu_);
      self->drainLocked();
    }
  });
}

// Nothing runs until handlers are set; copying events_ per event and releasing mu_ lets a handler
// call back into the channel or replace its handlers.
void MemoryDataChannel::drainLocked() {
  if (!hasEvents_) return;
  while (!inbox_.empty()) {
    auto fn = std::move(inbox_.front());
    inbox_.pop_front();
    ChannelEvents ev = events_;
    // The caller's scoped lock still owns mu_ when this returns.
    mu_.unlock();
    fn(ev);
    mu_.lock();
  }
}

void MemoryDataChannel::deliver(ChannelMessage msg) {
  base::MutexLock lock(mu_);
  auto shared = std::make_shared<ChannelMessage>(std::move(msg));
  inbox_.push_back([shared](ChannelEvents& ev) { ev.onMessage(std::move(*shared)); });
  drainLocked();
}

void MemoryDataChannel::markClosed() {
  base::MutexLock lock(mu_);
  state_ = ChannelState::kClosed;
  inbox_.push_back([](ChannelEvents& ev) { ev.onClose(); });
  drainLocked();
}

base::Error MemoryDataChannel::sendMessage(ChannelMessage msg) {
  if (state_.load() != ChannelState::kOpen) return base::Error::New("memory transport: data channel is not open");
  if (failSends_.load()) return base::Error::New("memory transport: send failed");
  auto peer = peer_.lock();
  if (!peer) return base::Error::New("memory transport: data channel is not open");
  size_t n = msg.data.size();
  buffered_ += n;
  ++sent_;
  std::weak_ptr<MemoryDataChannel> self = weak_from_this();
  auto shared = std::make_shared<ChannelMessage>(std::move(msg));
  // The peer is held until delivery runs; the sender only weakly, so a sender already gone skips
  // the accounting.
  peer->loop_->Post([peer, self, shared, n] {
    peer->deliver(std::move(*shared));
    if (auto s = self.lock()) {
      size_t before = s->buffered_.fetch_sub(n);
      size_t low = s->lowThreshold_.load();
      // Fires only on crossing to at or below the threshold: with threshold 100, 150 buffered and
      // n 60, 150 > 100 and 90 <= 100, so onBufferedLow is posted to the sender's loop; a later
      // delivery starting at 90 posts nothing.
      if (before > low && before - n <= low) {
        s->loop_->Post([self] {
          if (auto s = self.lock()) {
            base::MutexLock lock(s->mu_);
            s->inbox_.push_back([](ChannelEvents& ev) { ev.onBufferedLow(); });
            s->drainLocked();
          }
        });
      }
    }
  });
  return {};
}

base::Error MemoryDataChannel::Send(std::span<const uint8_t> data) {
  return sendMessage(ChannelMessage{true, std::vector<uint8_t>(data.begin(), data.end())});
}

base::Error MemoryDataChannel::SendText(std::string_view text) {
  return sendMessage(ChannelMessage{false, std::vector<uint8_t>(text.begin(), text.end())});
}

void MemoryDataChannel::Close() {
  ChannelState st = state_.load();
  // Only the first call on an open or connecting channel posts the close; later calls return at
  // once.
  while (st != ChannelState::kClosing && st != ChannelState::kClosed) {
    if (state_.compare_exchange_weak(st, ChannelState::kClosing)) {
      std::weak_ptr<MemoryDataChannel> self = weak_from_this();
      loop_->Post([self] {
        if (auto s = self.lock()) s->markClosed();
      });
      if (auto peer = peer_.lock()) {
        // The peer turns kClosing at once, so its sends fail before its loop runs markClosed.
        peer->state_ = ChannelState::kClosing;
        peer->loop_->Post([peer] { peer->markClosed(); });
      }
      return;
    }
  }
}

// Peer connections.

MemoryPeerConnection::~MemoryPeerConnection() { (void)Close(); }

void MemoryPeerConnection::SetEvents(PeerEvents events) {
  {
    base::MutexLock lock(mu_);
    events_ = std::move(events);
    hasEvents_ = true;
  }
  std::weak_ptr<MemoryPeerConnection> weak = weak_from_this();
  loop_->Post([weak] {
    auto self = weak.lock();
    if (!self) return;
    base::UniqueLock lock(self->mu_);
    while (self->hasEvents_ && !self->inbox_.empty()) {
      auto fn = std::move(self->inbox_.front());
      self->inbox_.pop_front();
      PeerEvents ev = self->events_;
      lock.unlock();
      fn(ev);
      lock.lock();
    }
  });
}

void MemoryPeerConnection::deliverChannel(std::shared_ptr<DataChannel> dc) {
  base::UniqueLock lock(mu_);
  inbox_.push_back([dc](PeerEvents& ev) { ev.onDataChannel(dc); });
  // Without handlers the channel waits in the inbox for the drain SetEvents posts.
  while (hasEvents_ && !inbox_.empty()) {
    auto fn = std::move(inbox_.front());
    inbox_.pop_front();
    PeerEvents ev = events_;
    lock.unlock();
    fn(ev);
    lock.lock();
  }
}

void MemoryPeerConnection::InjectState(PeerState state) {
  std::weak_ptr<MemoryPeerConnection> weak = weak_from_this();
  // Not queued: a state injected before handlers are set is dropped.
  loop_->Post([weak, state] {
    auto self = weak.lock();
    if (!self) return;
    PeerEvents ev;
    {
      base::MutexLock lock(self->mu_);
      if (!self->hasEvents_) return;
      ev = self->events_;
    }
    ev.onStateChange(state);
  });
}

base::Result<std::shared_ptr<DataChannel>> MemoryPeerConnection::CreateDataChannel(const std::string& label) {
  if (closed_.load()) return base::Error::New("memory transport: peer connection closed");
  auto peer = peer_.lock();
  if (!peer || peer->closed_.load()) return base::Error::New("memory transport: peer connection closed");
  // The remote end starts open, so the peer can send at once; the local end opens later on its own
  // loop, unless Close moved it on first.
  auto local = std::make_shared<MemoryDataChannel>(label, loop_, ChannelState::kConnecting);
  auto remote = std::make_shared<MemoryDataChannel>(label, peer->loop_, ChannelState::kOpen);
  local->peer_ = remote;
  remote->peer_ = local;
  {
    base::MutexLock lock(mu_);
    channels_.push_back(local);
  }
  {
    base::MutexLock lock(peer->mu_);
    peer->channels_.push_back(remote);
  }
  peer->loop_->Post([peer, remote] { peer->deliverChannel(remote); });
  std::weak_ptr<MemoryDataChannel> weakLocal = local;
  loop_->Post([weakLocal] {
    auto ch = weakLocal.lock();
    if (!ch) return;
    ChannelState expected = ChannelState::kConnecting;
    if (!ch->state_.compare_exchange_strong(expected, ChannelState::kOpen)) return;
    base::MutexLock lock(ch->mu_);
    ch->inbox_.push_back([](ChannelEvents& ev) { ev.onOpen(); });
    ch->drainLocked();
  });
  return std::shared_ptr<DataChannel>(local);
}

base::Error MemoryPeerConnection::Close() {
  // Only this side's closed_ is set; the peer learns through each channel's close.
  if (closed_.exchange(true)) return {};
  std::vector<std::weak_ptr<MemoryDataChannel>> channels;
  {
    base::MutexLock lock(mu_);
    channels.swap(channels_);
  }
  for (auto& w : channels) {
    if (auto ch = w.lock()) ch->Close();
  }
  return {};
}

void MemoryPeerConnection::Drain() {
  // Three rounds follow events chained across the loops, such as delivery on the peer's loop
  // posting onBufferedLow back here; longer chains may still be pending.
  for (int i = 0; i < 3; ++i) {
    loop_->Drain();
    if (auto p = peer_.lock()) p->loop_->Drain();
  }
}

std::vector<std::shared_ptr<MemoryDataChannel>> MemoryPeerConnection::Channels() {
  base::MutexLock lock(mu_);
  std::vector<std::shared_ptr<MemoryDataChannel>> out;
  // Expired channels are skipped but stay in channels_.
  for (auto& w : channels_) {
    if (auto ch = w.lock()) out.push_back(ch);
  }
  return out;
}

std::pair<std::shared_ptr<MemoryPeerConnection>, std::shared_ptr<MemoryPeerConnection>> NewMemoryPair() {
  // Each side gets its own loop thread; neither side holds the other, so the caller must keep
  // both.
  auto a = std::make_shared<MemoryPeerConnection>(std::make_shared<EventLoop>());
  auto b = std::make_shared<MemoryPeerConnection>(std::make_shared<EventLoop>());
  a->peer_ = b;
  b->peer_ = a;
  return {a, b};
}

}  // namespace zelk::link::testing
