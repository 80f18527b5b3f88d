// The heap a process holds, for tests that check that what a hostile peer
// sends is not kept: measure before and after, with everything the test
// itself made for the peer freed in between.
#pragma once

#include <malloc.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/allocator_interface.h>
#endif

namespace zelk::testkit {

// Bytes allocated and not yet freed: glibc's arenas and its mapped blocks,
// or the sanitizer's allocator in a sanitizer build.
inline int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 m = ::mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

}  // namespace zelk::testkit
