#include "caps/fs/fdshare.h"

#include <sys/resource.h>

#include <atomic>

#include "caps/fs/errno.h"

namespace zelk::caps::fs {
namespace {

std::atomic<size_t> taken{0};

}  // namespace

size_t FdShare() {
  struct rlimit lim {};
  // The limit is read each time: the program raises it at start, and it
  // may be changed later.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<size_t>(lim.rlim_cur / 2);
}

size_t FdSlotsTaken() { return taken.load(); }

base::Result<FdSlot> FdSlot::Take() {
  const size_t share = FdShare();
  size_t now = taken.load();
  do {
    if (now >= share) return Fail("EMFILE", "too many open files");
  } while (!taken.compare_exchange_weak(now, now + 1));
  return FdSlot(true);
}

FdSlot& FdSlot::operator=(FdSlot&& other) noexcept {
  if (this != &other) {
    reset();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void FdSlot::reset() {
  if (held_) taken.fetch_sub(1);
  held_ = false;
}

}  // namespace zelk::caps::fs
