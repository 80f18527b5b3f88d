// The page's paths inside a shared folder, and the checks on them.
//
// A page path is relative to the folder's root with "/" between names. It
// is resolved beneath the folder's held root by the walk of beneath/walk.h,
// never by a name that reaches outside it: each folder on the way is opened from the root
// descriptor with no link followed and no ".." handed to the kernel, a link
// met on the way is read and its target walked in its place (a target that
// stays inside the root works, one that leaves it refuses the path), ".."
// in a link's target climbs back by the names the walk came down, and the
// last name is never followed. The result holds the open parent folder, so
// the operation acts on the very folder that was checked even when the tree
// changes meanwhile.
//
// Thread-safety: stateless. Resolve blocks on the file system (worker pool).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "beneath/walk.h"
#include "caps/fs/root.h"
#include "caps/fs/sys.h"
#include "fence/fence_set.h"

namespace zelk::caps::fs {

// The names of a page path. A NUL byte, backslash or colon is EINVAL
// "invalid argument"; a leading "/" EACCES "absolute path"; a ".." anywhere
// EACCES "path escapes the folder". Empty names and "." are skipped, so "",
// ".", "./" and "//" give no names.
[[nodiscard]] base::Result<std::vector<std::string>> segments(std::string_view path);

// A resolved path (beneath/walk.h).
using beneath::Resolved;

// Resolves `path` beneath `root`. Refusals: ESTALE "the shared folder was
// moved or replaced" when the root's path names another folder by now;
// EACCES "zelk never shares this path" when the requested or the resolved
// path is fenced; EACCES "path escapes the folder" when a link on the way
// leaves the root; ENOTDIR "not a directory" when a name on the way is no
// folder; the system's error (ENOENT for a missing folder, ELOOP after 40
// links).
[[nodiscard]] base::Result<Resolved> Resolve(const Root& root, std::string_view path, const fence::FenceSet& fence);

// Walks `names` beneath `root` as Resolve does, without the page's path
// rules, the fence or the root's identity (beneath/walk.h).
using beneath::Walk;

// EACCES "zelk never shares this path" when a fenced folder lies inside the
// resolved entry, so that removing or moving it would take that along.
[[nodiscard]] base::Error guard(const Resolved& r, const fence::FenceSet& fence);

}  // namespace zelk::caps::fs
