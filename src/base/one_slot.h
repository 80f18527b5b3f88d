// OneSlot<T>: a queue that holds at most one value.
//
// Offering a value never waits: TryPut keeps the value already waiting and
// drops the new one, so any number of offers before the next Take make one
// delivery (a "wake-up" or "request pending" slot). Put waits for the slot
// to be free. Close ends the queue: a value already waiting can still be
// taken, after that Take reports ErrQueueClosed.
//
// Thread-safety: all operations may be called from any thread at the same
// time. Not copyable; share it by reference or shared_ptr.
#pragma once

#include <condition_variable>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace zelk::base {

inline const Error ErrQueueClosed = Error::New("queue closed");

template <class T>
class OneSlot {
 public:
  OneSlot() = default;
  OneSlot(const OneSlot&) = delete;
  OneSlot& operator=(const OneSlot&) = delete;

  // Stores `value` when the slot is empty and open and returns true; otherwise
  // drops it (the first value stays) and returns false.
  bool TryPut(T value) {
    MutexLock lock(mu_);
    if (closed_ || slot_) return false;
    slot_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for the slot to be empty, then stores `value`. Fails with
  // ErrQueueClosed when the queue is closed, or ctx.Err() when ctx ends first.
  Error Put(const Context& ctx, T value) {
    UniqueLock lock(mu_);
    if (!ctx.Wait(cv_, lock, [this] {
          mu_.AssertHeld();  // the wait runs the check with mu_ taken again
          return closed_ || !slot_;
        })) {
      return ctx.Err();
    }
    if (closed_) return ErrQueueClosed;
    slot_.emplace(std::move(value));
    cv_.notify_all();
    return Error();
  }

  // Waits for a value and removes it. Fails with ErrQueueClosed once the queue
  // is closed and empty, or with ctx.Err() when ctx ends first. A waiting
  // value is returned even if ctx is already done.
  Result<T> Take(const Context& ctx) {
    UniqueLock lock(mu_);
    if (!ctx.Wait(cv_, lock, [this] {
          mu_.AssertHeld();  // the wait runs the check with mu_ taken again
          return closed_ || slot_.has_value();
        })) {
      return ctx.Err();
    }
    if (!slot_) return ErrQueueClosed;
    return TakeLocked();
  }

  // The waiting value, if any, without waiting.
  std::optional<T> TryTake() {
    MutexLock lock(mu_);
    if (!slot_) return std::nullopt;
    return TakeLocked();
  }

  // Ends the queue; wakes every waiter. Idempotent.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  T TakeLocked() ZELK_REQUIRES(mu_) {
    T value = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return value;
  }

  mutable Mutex mu_;
  // Any: Context::Wait waits on it together with the context's stop token.
  std::condition_variable_any cv_;
  std::optional<T> slot_ ZELK_GUARDED_BY(mu_);
  bool closed_ ZELK_GUARDED_BY(mu_) = false;
};

}  // namespace zelk::base
