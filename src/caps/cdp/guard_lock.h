// The lock over one guard's state, as Clang's thread-safety analysis sees it
// (base/thread_annotations.h).
//
// Every guard has one mutex of its own over all of its parts. The parts are
// separate objects, so the analysis cannot tell that they share their
// guard's mutex; to it every guard's mutex is the one capability kGuardLock.
// That is sound here because no thread ever holds two guards' locks at once:
// a relay has one guard, and nothing of one guard calls into another.
//
//   class Taint {
//     void Chain(...) ZELK_REQUIRES(kGuardLock);
//     std::map<...> chains_ ZELK_GUARDED_BY(kGuardLock);
//   };
//   GuardLock lock(mu_);  // in the guard's own entry points
//
// A callback that the guard runs under its lock (the answer callback of an
// own command, a row of a rule or event table reached through a pointer or a
// std::function) carries the same annotation, so its body is checked:
//
//   call->fn = [this](const Message& answer) ZELK_REQUIRES(kGuardLock) { ... };
#pragma once

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelk::caps::cdp {

class ZELK_CAPABILITY("mutex") GuardLockRole {
 public:
  GuardLockRole() = default;
  GuardLockRole(const GuardLockRole&) = delete;
  GuardLockRole& operator=(const GuardLockRole&) = delete;
};

// Stands for the lock of whichever guard the code at hand belongs to.
inline GuardLockRole kGuardLock;

// Holds a guard's mutex for its scope; a test may let it go for a while
// within the scope (unlock, then lock again).
class ZELK_SCOPED_CAPABILITY GuardLock {
 public:
  explicit GuardLock(base::Mutex& mu) ZELK_ACQUIRE(kGuardLock) : mu_(mu) { mu_.lock(); }
  ~GuardLock() ZELK_RELEASE() {
    if (held_) mu_.unlock();
  }
  GuardLock(const GuardLock&) = delete;
  GuardLock& operator=(const GuardLock&) = delete;

  void unlock() ZELK_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void lock() ZELK_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  base::Mutex& mu_;
  bool held_ = true;
};

// Tells the analysis that the guard's lock is held where it cannot see it
// taken, for a test's callback. Not checked at run time; code of the guard
// annotates its callbacks instead.
inline void GuardLockHeld() ZELK_ASSERT_CAPABILITY(kGuardLock) {}

}  // namespace zelk::caps::cdp
