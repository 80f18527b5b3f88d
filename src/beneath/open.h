// Opening a path beneath a folder descriptor with no link followed and no
// way out of the folder.
//
// Thread-safety: any thread, at once. Blocks on the file system: loop tasks
// call it on the worker pool.
#pragma once

#include <string_view>

#include "base/result.h"
#include "beneath/fd.h"

namespace zelk::beneath {

// Opens `rel`, names joined with "/" (no empty, "." or ".." name), beneath
// the folder `dir`, following no link anywhere: a link on the way is ELOOP,
// one at the end is opened as itself with O_PATH (and is ELOOP without it).
// `flags` are open(2)'s; O_NOFOLLOW and O_CLOEXEC are added. The kernel
// resolves it in one call (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS) where it offers that; elsewhere one name at a time,
// which is as safe, since neither "..", a link nor an absolute name is
// ever handed to the kernel. A malformed `rel` is EINVAL "invalid argument"
// (error.h).
[[nodiscard]] base::Result<Fd> OpenBeneath(int dir, std::string_view rel, int flags);

// Whether OpenBeneath resolves in the kernel. Tests turn it off to run the
// one-name-at-a-time resolution.
[[nodiscard]] bool KernelBeneath();
void SetKernelBeneath(bool on);

}  // namespace zelk::beneath
