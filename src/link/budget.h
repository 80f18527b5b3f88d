// A byte budget shared by the buffering capabilities of links, and the
// reservations taken from it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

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

  // Takes n bytes if they fit now (n < 0 never fits). When they do not,
  // *changed (if given) becomes a token stopped by the next release, taken
  // under the same lock so that no release is missed.
  bool tryTake(int64_t n, std::stop_token* changed = nullptr);
  void give(int64_t n);

  const int64_t limit_;
  mutable std::mutex mu_;
  int64_t used_ = 0;
  std::shared_ptr<std::stop_source> changed_ = std::make_shared<std::stop_source>();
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

}  // namespace zelk::link
