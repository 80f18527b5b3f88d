// Process limits the program sets for itself at start.
#pragma once

#include <sys/resource.h>

#include "base/result.h"

namespace zelk::cmd {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard
// limit, or to the kernel's ceiling (fs.nr_open) when the hard limit is
// unlimited: every link, stream and connection holds descriptors, and the
// soft limit a shell hands down (often 1024) is far below what the system
// allows. Returns the soft limit in force afterwards; an error when it could
// not be read or raised (the old limit then stays). Not thread-safe with
// other changes of the same limit.
base::Result<rlim_t> RaiseDescriptorLimit();

}  // namespace zelk::cmd
