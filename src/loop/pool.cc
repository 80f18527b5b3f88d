#include "loop/pool.h"

#include "loop/slow_reads.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <pthread.h>

namespace zelk::loop {

const base::Error ErrPoolFull = base::Error::New("loop: worker pool is full");

Pool::Pool(int threads, size_t queueLimit, const char* name)
    : state_(std::make_shared<State>(queueLimit, name)) {
  threads = std::max(threads, 1);
  base::MutexLock lock(state_->mu);
  for (int i = 0; i < threads; ++i) {
    state_->workers.emplace_back([s = state_] { work(s); });
    ++state_->live;
  }
}

Pool::~Pool() {
  {
    base::MutexLock lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.NotifyAll();
  if (letGo_) return;  // Stop let them end with the process
  std::vector<std::thread> workers;
  {
    base::MutexLock lock(state_->mu);
    workers.swap(state_->workers);
  }
  for (auto& t : workers) t.join();
}

bool Pool::Stop(std::chrono::steady_clock::duration grace) {
  bool all;
  std::vector<std::thread> workers;
  {
    base::MutexLock lock(state_->mu);
    state_->stop = true;
    state_->queue.clear();
    state_->cv.NotifyAll();
    const auto until = std::chrono::steady_clock::now() + grace;
    while (state_->live != 0 && std::chrono::steady_clock::now() < until) state_->exited.WaitUntil(state_->mu, until);
    all = state_->live == 0;
  }
  {
    base::MutexLock lock(state_->mu);
    workers.swap(state_->workers);
  }
  for (auto& t : workers) {
    if (all) {
      t.join();
    } else {
      t.detach();  // still inside a call at the end of the program
    }
  }
  letGo_ = letGo_ || !all;
  return all;
}

bool Pool::TryPost(std::function<void()> fn) {
  {
    base::MutexLock lock(state_->mu);
    if (state_->stop || state_->queue.size() >= state_->limit) return false;
    state_->queue.push_back(std::move(fn));
  }
  state_->cv.NotifyOne();
  return true;
}

bool Pool::Stopped() const {
  base::MutexLock lock(state_->mu);
  return state_->stop;
}

size_t Pool::Queued() const {
  base::MutexLock lock(state_->mu);
  return state_->queue.size();
}

void Pool::work(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  pthread_setname_np(pthread_self(), s.name);
  base::UniqueLock lock(s.mu);
  for (;;) {
    while (!s.stop && s.queue.empty()) s.cv.Wait(s.mu);
    if (s.queue.empty()) break;
    std::function<void()> fn = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // what the call held goes before the worker is counted free
    lock.lock();
  }
  if (--s.live == 0) s.exited.NotifyAll();
}

Task<bool> Share::acquire(std::stop_token stop) {
  auto w = std::make_shared<Waiter>();
  bool now = false;
  {
    base::MutexLock lock(mu_);
    if (used_ < limit_ && waiters_.empty()) {
      ++used_;
      now = true;
    } else {
      waiters_.push_back(w);
    }
  }
  if (now) co_return true;
  {
    std::stop_callback onStop(stop, [w] { w->waker->Wake(); });
    (void)co_await w->waker->Wait();
  }
  bool granted;
  {
    base::MutexLock lock(mu_);
    granted = w->granted;
    if (!granted) std::erase(waiters_, w);
  }
  if (granted && stop.stop_requested()) {
    // Given a place just as its caller gave up: the next one takes it.
    release();
    granted = false;
  }
  co_return granted;
}

void Share::release() {
  base::MutexLock lock(mu_);
  if (waiters_.empty()) {
    --used_;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->waker->Wake();  // only queues its resumption
}

bool Share::TryPost(std::function<void()> fn) {
  {
    base::MutexLock lock(mu_);
    if (used_ >= limit_) return false;
    ++used_;
  }
  auto slot = std::make_shared<Slot>(shared_from_this());
  return lane_.TryPost([fn = std::move(fn), slot] { fn(); });
}

size_t Share::InUse() const {
  base::MutexLock lock(mu_);
  return used_;
}

// The lanes are never destroyed: loop tasks may hand them calls until the
// program stops them (Shutdown). They start together, on the thread that
// first asks for one (see Default).
namespace {
struct Lanes {
  Pool general{16, 1024, "zelk-worker"};
  Pool pageLookups{8, 256, "zelk-pagedns"};
  Pool lookups{4, 64, "zelk-dns"};
  Pool scans{2, 16, "zelk-scan"};
};
Lanes& lanes() {
  static Lanes* l = new Lanes;
  return *l;
}
}  // namespace

Pool& DefaultPool() { return lanes().general; }
Pool& PageLookupLane() { return lanes().pageLookups; }
Pool& LookupLane() { return lanes().lookups; }
Pool& ScanLane() { return lanes().scans; }

bool StopLanes(std::chrono::steady_clock::duration grace) {
  auto& l = lanes();
  auto until = std::chrono::steady_clock::now() + grace;
  bool joined = true;
  for (Pool* p : {&l.general, &l.pageLookups, &l.lookups, &l.scans}) {
    auto left = until - std::chrono::steady_clock::now();
    if (!p->Stop(left > grace.zero() ? left : grace.zero())) joined = false;
  }
  // Its reads are given up on by design: one may never return, and the end
  // of the program does not wait for it.
  SharedSlowReads().Stop();
  return joined;
}

}  // namespace zelk::loop
