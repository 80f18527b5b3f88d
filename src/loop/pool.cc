#include "loop/pool.h"

#include <algorithm>

#include <pthread.h>

namespace zelk::loop {

const base::Error ErrPoolFull = base::Error::New("loop: worker pool is full");

Pool::Pool(int threads, size_t queueLimit) : limit_(queueLimit) {
  threads = std::max(threads, 1);
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "zelk-worker");
      work();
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
  // Leaked on purpose, like the default loop: a blocked lookup must not hold
  // up the process's exit.
  static Pool* pool = new Pool(16, 1024);
  return *pool;
}

}  // namespace zelk::loop
