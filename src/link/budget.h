// A byte budget shared by the buffering capabilities of links, and the
// reservations taken from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "base/mutex.h"

namespace zelk::link {

// The reset reason of a stream refused bytes of the shared budget; the
// capabilities that reserve from it (http, cdp) all end streams with it.
inline constexpr std::string_view kSharedBudgetReason = "ENOBUFS: shared HTTP/CDP allocation limit";

// Thread-safety: safe from any thread.
class AllocationBudget {
 public:
  explicit AllocationBudget(int64_t limit);

  int64_t Limit() const { return limit_; }
  // Bytes reserved now.
  int64_t Used() const;

 private:
  friend class Reservation;
  friend class Stream;
  friend class HeldBytes;

  // Takes n bytes if they fit now (n < 0 never fits). When they do not,
  // *changed (if given) becomes a token stopped by the next release, taken
  // under the same lock so that no release is missed.
  bool tryTake(int64_t n, std::stop_token* changed = nullptr) ZELK_EXCLUDES(mu_);
  void give(int64_t n) ZELK_EXCLUDES(mu_);

  const int64_t limit_;
  mutable base::Mutex mu_;
  int64_t used_ ZELK_GUARDED_BY(mu_) = 0;
  std::shared_ptr<std::stop_source> changed_ ZELK_GUARDED_BY(mu_) = std::make_shared<std::stop_source>();
};

std::shared_ptr<AllocationBudget> NewAllocationBudget(int64_t limit);

// The process-wide budget of 512 MiB that links use when their settings name
// none.
const std::shared_ptr<AllocationBudget>& DefaultAllocationBudget();

// Bytes held from a budget until released. Release gives them back once; a
// Reservation dropped without Release keeps its bytes reserved, as callers
// pair every reservation with its release explicitly (usually through a
// scope guard of their own).
class Reservation {
 public:
  Reservation(std::shared_ptr<AllocationBudget> budget, int64_t n) : budget_(std::move(budget)), n_(n) {}
  int64_t Size() const { return n_; }
  // Gives the bytes back and wakes every waiting reservation; only the first
  // call acts. Thread-safe.
  void Release();

 private:
  std::shared_ptr<AllocationBudget> budget_;
  int64_t n_;
  std::once_flag once_;
};

// Bytes held from a budget in pieces that come and go, as a library
// allocates and frees them (a decoder's window, a message being read): each
// piece is taken before it is held and given back when it is dropped; what
// is still held goes back when the counter goes.
//
// Thread-safety: safe from any thread.
class HeldBytes {
 public:
  explicit HeldBytes(std::shared_ptr<AllocationBudget> budget) : budget_(std::move(budget)) {}
  ~HeldBytes();
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // Takes n bytes (n >= 0) when they fit now; false, taking nothing, when
  // they do not.
  [[nodiscard]] bool Take(int64_t n);
  // Gives back n bytes taken before, and wakes the reservations that wait
  // for room.
  void Give(int64_t n);
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::shared_ptr<AllocationBudget> budget_;
  std::atomic<int64_t> held_{0};
};

}  // namespace zelk::link
