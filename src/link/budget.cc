/*
 * Counts bytes reserved against a fixed limit under one mutex. Every give stops the current stop
 * source and installs a fresh one, which wakes callers refused earlier. Reservation and HeldBytes
 * return their bytes through give.
 */
#include "link/budget.h"

#include "link/limits.h"

namespace zelk::link {

AllocationBudget::AllocationBudget(int64_t limit) : limit_(limit) {}

int64_t AllocationBudget::Used() const {
  base::MutexLock lock(mu_);
  return used_;
}

bool AllocationBudget::tryTake(int64_t n, std::stop_token* changed) {
  base::MutexLock lock(mu_);
  // Comparing against limit_ - used_ avoids overflowing used_ + n. For example, with limit 100 and
  // 90 used, n = 20 sees 10 free and is refused.
  if (n < 0 || limit_ - used_ < n) {
    if (changed) *changed = changed_->get_token();
    return false;
  }
  used_ += n;
  return true;
}

void AllocationBudget::give(int64_t n) {
  std::shared_ptr<std::stop_source> old;
  {
    base::MutexLock lock(mu_);
    used_ -= n;
    // The swap happens under the lock, so a refusal after this give waits for the next one. The
    // old source is stopped outside the lock.
    old = std::move(changed_);
    changed_ = std::make_shared<std::stop_source>();
  }
  old->request_stop();
}

std::shared_ptr<AllocationBudget> NewAllocationBudget(int64_t limit) {
  return std::make_shared<AllocationBudget>(limit);
}

const std::shared_ptr<AllocationBudget>& DefaultAllocationBudget() {
  static const std::shared_ptr<AllocationBudget> budget = NewAllocationBudget(kDefaultAllocationBudget);
  return budget;
}

void Reservation::Release() {
  // call_once makes a repeated or concurrent Release give the bytes back only once.
  std::call_once(once_, [this] {
    if (budget_) budget_->give(n_);
  });
}

HeldBytes::~HeldBytes() {
  // Whatever is still held when the counter is destroyed returns to the budget.
  if (int64_t left = held_.load(); left > 0) budget_->give(left);
}

bool HeldBytes::Take(int64_t n) {
  if (n < 0 || !budget_->tryTake(n)) return false;
  held_.fetch_add(n, std::memory_order_relaxed);
  return true;
}

void HeldBytes::Give(int64_t n) {
  if (n <= 0) return;
  held_.fetch_sub(n, std::memory_order_relaxed);
  budget_->give(n);
}

}  // namespace zelk::link
