#include "loop/pool.h"

#include <algorithm>

#include <pthread.h>

namespace zelk::loop {

const base::Error ErrPoolFull = base::Error::New("loop: worker pool is full");

Pool::Pool(int threads, size_t queueLimit) : state_(std::make_shared<State>(queueLimit)) {
  threads = std::max(threads, 1);
  state_->live = threads;
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([s = state_] {
      pthread_setname_np(pthread_self(), "zelk-worker");
      work(*s);
      std::lock_guard lock(s->mu);
      if (--s->live == 0) s->exited.notify_all();
    });
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  for (auto& t : threads_) t.join();
}

bool Pool::Stop(std::chrono::steady_clock::duration grace) {
  bool all;
  {
    std::unique_lock lock(state_->mu);
    state_->stop = true;
    state_->queue.clear();
    state_->cv.notify_all();
    all = state_->exited.wait_for(lock, grace, [this] { return state_->live == 0; });
  }
  for (auto& t : threads_) {
    if (all) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
  return all;
}

bool Pool::TryPost(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop || state_->queue.size() >= state_->limit) return false;
    state_->queue.push_back(std::move(fn));
  }
  state_->cv.notify_one();
  return true;
}

bool Pool::Stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->stop;
}

size_t Pool::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

void Pool::work(State& s) {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&s] { return s.stop || !s.queue.empty(); });
      if (s.queue.empty()) return;
      fn = std::move(s.queue.front());
      s.queue.pop_front();
    }
    fn();
  }
}

Pool& DefaultPool() {
  // Never destroyed: loop tasks may hand it calls until the program stops
  // it (Shutdown).
  static Pool* pool = new Pool(16, 1024);
  return *pool;
}

}  // namespace zelk::loop
