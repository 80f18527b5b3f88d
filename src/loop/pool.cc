#include "loop/pool.h"

#include <algorithm>

#include <pthread.h>

namespace zelk::loop {

const base::Error ErrPoolFull = base::Error::New("loop: worker pool is full");

Pool::Pool(int threads, size_t queueLimit) : limit_(queueLimit) {
  threads = std::max(threads, 1);
  live_ = threads;
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "zelk-worker");
      work();
      std::lock_guard lock(mu_);
      if (--live_ == 0) exited_.notify_all();
    });
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool Pool::Stop(std::chrono::steady_clock::duration grace) {
  bool all;
  {
    std::unique_lock lock(mu_);
    stop_ = true;
    queue_.clear();
    cv_.notify_all();
    all = exited_.wait_for(lock, grace, [this] { return live_ == 0; });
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
    std::lock_guard lock(mu_);
    if (stop_ || queue_.size() >= limit_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

size_t Pool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Pool::work() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

Pool& DefaultPool() {
  // Never destroyed: loop tasks may hand it calls until the program stops
  // it (Shutdown), and a blocked lookup must not hold up the exit.
  static Pool* pool = new Pool(16, 1024);
  return *pool;
}

}  // namespace zelk::loop
