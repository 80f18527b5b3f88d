// Locks that Clang's thread-safety analysis knows (base/thread_annotations.h):
// thin wrappers of std::mutex, std::shared_mutex and std::condition_variable
// that cost nothing over them.
//
//   base::Mutex mu_;
//   int count_ ZELK_GUARDED_BY(mu_);
//   ...
//   base::MutexLock lock(mu_);
//   ++count_;
//
// A condition variable waits on a base::Mutex the caller holds; the caller
// re-checks its condition in a loop, which keeps the guarded reads where the
// analysis sees the lock:
//
//   base::MutexLock lock(mu_);
//   while (!ready_) cv_.Wait(mu_);
//
// Thread-safety: as the standard types they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace zelk::base {

class ZELK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ZELK_ACQUIRE() { mu_.lock(); }
  void unlock() ZELK_RELEASE() { mu_.unlock(); }
  bool try_lock() ZELK_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this lock where it cannot see
  // it taken (a C library's callback made from inside a locked call). Not
  // checked at run time.
  void AssertHeld() const ZELK_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class ZELK_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ZELK_ACQUIRE() { mu_.lock(); }
  void unlock() ZELK_RELEASE() { mu_.unlock(); }
  void lock_shared() ZELK_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() ZELK_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Tells MutexLock to take over a Mutex the caller holds already, as after a
// try_lock that succeeded:
//
//   if (!mu_.try_lock()) return;  // another thread does it
//   base::MutexLock lock(mu_, base::kAdoptLock);
struct AdoptLock {
  explicit AdoptLock() = default;
};
inline constexpr AdoptLock kAdoptLock{};

// Holds a Mutex for its scope.
class ZELK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ZELK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  MutexLock(Mutex& mu, AdoptLock) ZELK_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() ZELK_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex for its scope, letting go of it and taking it again on the
// way (unlock, lock); what std::condition_variable_any and Context::Wait
// wait with. The analysis follows both.
class ZELK_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ZELK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() ZELK_RELEASE() {
    if (owns_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ZELK_ACQUIRE() {
    mu_.lock();
    owns_ = true;
  }
  void unlock() ZELK_RELEASE() {
    owns_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool owns_ = true;
};

// Holds a SharedMutex exclusively for its scope.
class ZELK_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ZELK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() ZELK_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class ZELK_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ZELK_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() ZELK_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for a Mutex the caller holds. Wake-ups may be
// spurious: wait in a loop on the condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu`, waits for a notification, and takes `mu` again.
  void Wait(Mutex& mu) ZELK_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // As Wait, returning by `deadline` at the latest.
  template <class Clock, class Duration>
  void WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) ZELK_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait_until(lock, deadline);
    lock.release();
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace zelk::base
