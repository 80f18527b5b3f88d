#include "loop/pool.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <pthread.h>

namespace zelk::loop {

const base::Error ErrPoolFull = base::Error::New("loop: worker pool is full");

Pool::Pool(int threads, size_t queueLimit, const char* name, Overrun overrun)
    : state_(std::make_shared<State>(queueLimit, name, overrun)) {
  threads = std::max(threads, 1);
  base::MutexLock lock(state_->mu);
  for (int i = 0; i < threads; ++i) {
    state_->workers.emplace_back([s = state_] { work(s); });
    ++state_->live;
  }
  if (overrun.after > std::chrono::steady_clock::duration::zero() && overrun.spares > 0) {
    watch_ = std::thread([s = state_] { watchOverruns(s); });
  }
}

Pool::~Pool() {
  {
    base::MutexLock lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.NotifyAll();
  state_->watch.NotifyAll();
  if (watch_.joinable()) watch_.join();
  if (letGo_) return;  // Stop let them end with the process
  // With the watch gone no worker starts any more; each one still here ends
  // once its call returns.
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
    state_->watch.NotifyAll();
    const auto until = std::chrono::steady_clock::now() + grace;
    while (state_->live != 0 && std::chrono::steady_clock::now() < until) state_->exited.WaitUntil(state_->mu, until);
    all = state_->live == 0;
  }
  // The watch holds no call: it ends at once, and starts no worker after.
  if (watch_.joinable()) watch_.join();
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
  bool wakeWatch;
  {
    base::MutexLock lock(state_->mu);
    if (state_->stop || state_->queue.size() >= state_->limit) return false;
    state_->queue.push_back(std::move(fn));
    wakeWatch = state_->idle == 0;
  }
  state_->cv.NotifyOne();
  if (wakeWatch) state_->watch.NotifyOne();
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

int Pool::WrittenOff() const {
  base::MutexLock lock(state_->mu);
  return state_->writtenOff;
}

bool Pool::SparesUsedUp() const {
  base::MutexLock lock(state_->mu);
  return state_->overrun.spares > 0 && state_->writtenOff >= state_->overrun.spares;
}

void Pool::work(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  pthread_setname_np(pthread_self(), s.name);
  Busy me;
  base::UniqueLock lock(s.mu);
  for (;;) {
    ++s.idle;
    while (!s.stop && s.queue.empty()) s.cv.Wait(s.mu);
    --s.idle;
    if (s.queue.empty()) break;
    std::function<void()> fn = std::move(s.queue.front());
    s.queue.pop_front();
    me.since = std::chrono::steady_clock::now();
    s.busy.push_back(&me);
    // Calls still wait: the watch times this one too.
    if (!s.queue.empty()) s.watch.NotifyOne();
    lock.unlock();
    fn();
    fn = nullptr;  // what the call held goes before the worker is counted free
    lock.lock();
    std::erase(s.busy, &me);
    if (me.writtenOff) {
      // Another worker took this one's place when the call was written off;
      // the watch joins this one.
      --s.writtenOff;
      s.ended.push_back(std::this_thread::get_id());
      s.watch.NotifyOne();
      break;
    }
  }
  if (--s.live == 0) s.exited.NotifyAll();
}

bool Pool::startSpare(State& s, const std::shared_ptr<State>& sp) {
  try {
    s.workers.emplace_back([sp] { work(sp); });
  } catch (const std::system_error&) {
    return false;  // no thread to be had: the call keeps its place
  }
  ++s.live;
  return true;
}

void Pool::joinEnded(State& s) {
  std::vector<std::thread> ended;
  for (auto it = s.workers.begin(); it != s.workers.end();) {
    if (std::erase(s.ended, it->get_id()) != 0) {
      ended.push_back(std::move(*it));
      it = s.workers.erase(it);
    } else {
      ++it;
    }
  }
  // Each has left its last locked step: the joins are short, and made
  // without the lock all the same.
  s.mu.unlock();
  for (auto& t : ended) t.join();
  s.mu.lock();
}

void Pool::watchOverruns(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  pthread_setname_np(pthread_self(), "zelk-overrun");
  base::UniqueLock lock(s.mu);
  while (!s.stop) {
    if (!s.ended.empty()) {
      joinEnded(s);
      continue;
    }
    // Only a call that keeps another waiting is written off; while a worker
    // is free, or nothing waits, a slow call harms nobody.
    if (s.queue.empty() || s.idle > 0 || s.writtenOff >= s.overrun.spares) {
      s.watch.Wait(s.mu);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (Busy* b : s.busy) {
      if (b->writtenOff) continue;
      if (now - b->since >= s.overrun.after) {
        if (s.writtenOff >= s.overrun.spares || !startSpare(s, sp)) break;
        b->writtenOff = true;
        ++s.writtenOff;
      } else if (!next || b->since + s.overrun.after < *next) {
        next = b->since + s.overrun.after;
      }
    }
    if (next) {
      s.watch.WaitUntil(s.mu, *next);
    } else if (s.idle == 0) {
      // Every call is written off or no spare is left: wait for a change.
      s.watch.Wait(s.mu);
    }
  }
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
// A read of a file or a process table entry takes microseconds; one that
// runs for a quarter of a second while others wait is taken for stuck.
constexpr Overrun kStuckReads{std::chrono::milliseconds(250), 32};
struct Lanes {
  Pool general{16, 1024, "zelk-worker"};
  Pool pageLookups{8, 256, "zelk-pagedns"};
  Pool lookups{4, 64, "zelk-dns"};
  Pool scans{2, 16, "zelk-scan", kStuckReads};
  Pool slowFiles{4, 16, "zelk-slowfile", kStuckReads};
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
Pool& SlowFileLane() { return lanes().slowFiles; }

bool StopLanes(std::chrono::steady_clock::duration grace) {
  auto& l = lanes();
  auto until = std::chrono::steady_clock::now() + grace;
  bool joined = true;
  for (Pool* p : {&l.general, &l.pageLookups, &l.lookups, &l.scans}) {
    auto left = until - std::chrono::steady_clock::now();
    if (!p->Stop(left > grace.zero() ? left : grace.zero())) joined = false;
  }
  // Its calls are given up on by design: one may never return, and the end
  // of the program does not wait for it.
  if (!l.slowFiles.Stop(grace.zero())) joined = false;
  return joined;
}

}  // namespace zelk::loop
