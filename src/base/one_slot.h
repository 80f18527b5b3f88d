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
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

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
    std::lock_guard lock(mu_);
    if (closed_ || slot_) return false;
    slot_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for the slot to be empty, then stores `value`. Fails with
  // ErrQueueClosed when the queue is closed, or ctx.Err() when ctx ends first.
  Error Put(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [this] { return closed_ || !slot_; })) return ctx.Err();
    if (closed_) return ErrQueueClosed;
    slot_.emplace(std::move(value));
    cv_.notify_all();
    return Error();
  }

  // Waits for a value and removes it. Fails with ErrQueueClosed once the queue
  // is closed and empty, or with ctx.Err() when ctx ends first. A waiting
  // value is returned even if ctx is already done.
  Result<T> Take(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [this] { return closed_ || slot_.has_value(); })) return ctx.Err();
    if (!slot_) return ErrQueueClosed;
    return TakeLocked();
  }

  // The waiting value, if any, without waiting.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    if (!slot_) return std::nullopt;
    return TakeLocked();
  }

  // Ends the queue; wakes every waiter. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  T TakeLocked() {
    T value = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return value;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  bool closed_ = false;
};

}  // namespace zelk::base
