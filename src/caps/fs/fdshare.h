// The descriptors the folder capability holds past one call: the files of
// write handles, the files being read and the folders being listed, over
// every link and folder server of the process. Together they never take
// more than half of the process's descriptor limit, so that a page opening
// files on every mount cannot leave the rest of the program (links,
// sockets, browsers) without descriptors; past that share a request is
// refused with EMFILE "too many open files".
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace zelk::caps::fs {

// One descriptor of the share, given back when the slot goes.
class FdSlot {
 public:
  // A slot, or EMFILE "too many open files" when the share is used up.
  [[nodiscard]] static base::Result<FdSlot> Take();

  FdSlot() = default;
  FdSlot(FdSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  FdSlot& operator=(FdSlot&& other) noexcept;
  FdSlot(const FdSlot&) = delete;
  FdSlot& operator=(const FdSlot&) = delete;
  ~FdSlot() { reset(); }

  void reset();

 private:
  explicit FdSlot(bool held) : held_(held) {}
  bool held_ = false;
};

// The share now: half the soft limit on open descriptors.
[[nodiscard]] size_t FdShare();
// Slots taken now; for tests.
[[nodiscard]] size_t FdSlotsTaken();

}  // namespace zelk::caps::fs
