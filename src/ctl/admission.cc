/*
 * Keeps the admission counters under one mutex: conns_ counts admitted connections not yet done,
 * kicked_ those of them told to give way, and idle_ the slots still waiting for a request, oldest
 * first.
 */
#include "ctl/admission.h"

#include <algorithm>

namespace zelk::ctl {

std::shared_ptr<Admission::Slot> Admission::Admit(std::shared_ptr<Slot>& evict, bool asked) {
  base::MutexLock lock(mu_);
  // With limit 3, conns_ 4 and kicked_ 2 give 2, so a newcomer enters without evicting.
  if (conns_ - kicked_ >= limit_) {
    if (idle_.empty()) return nullptr;
    evict = idle_.front();
    idle_.erase(idle_.begin());
    evict->idle = false;
    evict->kicked = true;
    ++kicked_;
  }
  auto slot = std::make_shared<Slot>();
  if (asked) {
    slot->idle = false;
  } else {
    idle_.push_back(slot);
  }
  ++conns_;
  return slot;
}

bool Admission::Busy(const std::shared_ptr<Slot>& slot) {
  base::MutexLock lock(mu_);
  if (slot->kicked) return false;
  if (slot->idle) {
    slot->idle = false;
    std::erase(idle_, slot);
  }
  return true;
}

void Admission::Done(const std::shared_ptr<Slot>& slot) {
  base::MutexLock lock(mu_);
  --conns_;
  if (slot->kicked) --kicked_;
  if (slot->idle) std::erase(idle_, slot);
  slot->idle = false;
}

int Admission::Count() const {
  base::MutexLock lock(mu_);
  return conns_;
}

}  // namespace zelk::ctl
