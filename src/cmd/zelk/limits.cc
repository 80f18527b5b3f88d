/*
 * Raises the soft descriptor limit of this process toward its hard limit. When the hard limit is
 * unlimited, the kernel's fs.nr_open value is used as the target instead, and the function returns
 * the soft limit that is in force afterwards.
 */
#include "cmd/zelk/limits.h"

#include <cerrno>
#include <fstream>

namespace zelk::cmd {

namespace {

// fs.nr_open: no soft limit above it is accepted. 0 when unreadable.
rlim_t KernelDescriptorCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (!(in >> n)) return 0;
  return static_cast<rlim_t>(n);
}

}  // namespace

base::Result<rlim_t> RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::FromErrno(errno, "read the descriptor limit");
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    rlim_t ceiling = KernelDescriptorCeiling();
    // The hard limit is unlimited and no ceiling could be read, so the soft limit is left as it is
    // and returned as a success, not an error.
    if (ceiling == 0) return lim.rlim_cur;
    want = ceiling;
  }
  // An unlimited soft limit never takes this early return and is set to `want`. For example, a
  // soft limit of 1024 with a hard limit of 4096 goes on and becomes 4096.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return lim.rlim_cur;
  // Only the soft limit changes; rlim_max is written back exactly as it was read.
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::FromErrno(errno, "raise the descriptor limit to " + std::to_string(want));
  }
  return want;
}

}  // namespace zelk::cmd
