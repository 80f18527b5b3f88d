// NoNewDescriptors: while alive, the process cannot open another descriptor
// (every open, socket, pipe, eventfd or signalfd fails with EMFILE), so a test
// can show how code behaves when the descriptor table is full. It lowers the
// soft RLIMIT_NOFILE to the lowest free descriptor number and restores it
// when destroyed. Not thread-safe: the limit is process-wide, so use it only
// while no other thread of the test opens descriptors.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/sanitizers.h"

namespace zelk::testkit {

// The undefined-behaviour checks of the address-sanitizer build read files
// to judge dynamic types; with no descriptor left they report false faults,
// so tests built with them skip the descriptor-exhaustion cases.
#if defined(ZELK_ADDRESS_SANITIZER)
inline constexpr bool kDescriptorExhaustionTestable = false;
#else
inline constexpr bool kDescriptorExhaustionTestable = true;
#endif

class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) return;
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

  // False when the limit could not be lowered (the test should fail).
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace zelk::testkit
