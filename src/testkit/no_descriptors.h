// Tests of what code does when descriptors run short.
//
// DescriptorLimit: while alive, the soft RLIMIT_NOFILE is what the test sets
// it to, and the limit it found is restored when it goes.
//
// NoNewDescriptors: while alive, the process cannot open another descriptor
// (every open, socket, pipe, eventfd or signalfd fails with EMFILE), so a test
// can show how code behaves when the descriptor table is full. It lowers the
// soft RLIMIT_NOFILE to the lowest free descriptor number and restores it
// when destroyed.
//
// Not thread-safe: the limit is process-wide, so use them only while no
// other thread of the test opens descriptors.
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

class DescriptorLimit {
 public:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // Sets the soft limit to `cur`; false when it could not be set.
  [[nodiscard]] bool Set(rlim_t cur) {
    rlimit lowered = saved_;
    lowered.rlim_cur = cur;
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  // Sets it `more` above the lowest free descriptor number: about as many as
  // are open now, and `more` beyond. False when it could not be set.
  [[nodiscard]] bool Above(rlim_t more) {
    int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) return false;
    ::close(lowest);
    return Set(static_cast<rlim_t>(lowest) + more);
  }

 private:
  rlimit saved_{};
};

class NoNewDescriptors {
 public:
  NoNewDescriptors() : ok_(limit_.Above(0)) {}

  // False when the limit could not be lowered (the test should fail).
  bool ok() const { return ok_; }

 private:
  DescriptorLimit limit_;
  bool ok_ = false;
};

}  // namespace zelk::testkit
