// The page's paths inside a shared folder, and the checks on them.
//
// A page path is relative to the folder's root with "/" between names. It
// is resolved beneath the root without ever following a link by name: the
// folders on the way are opened one at a time without following links, a
// link met on the way is read and its target walked the same way (a
// target that stays inside the root works, one that leaves it refuses the
// path), and the last name is never followed. The result holds the open
// parent folder, so the operation acts on the very folder that was checked
// even when the tree changes meanwhile.
//
// Thread-safety: stateless. Resolve blocks on the file system (worker pool).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "caps/fs/fence.h"
#include "caps/fs/sys.h"

namespace zelk::caps::fs {

// The names of a page path. A NUL byte, backslash or colon is EINVAL
// "invalid argument"; a leading "/" EACCES "absolute path"; a ".." anywhere
// EACCES "path escapes the folder". Empty names and "." are skipped, so "",
// ".", "./" and "//" give no names.
[[nodiscard]] base::Result<std::vector<std::string>> segments(std::string_view path);

// A resolved page path.
struct Resolved {
  Fd parent;         // the folder holding the entry; the root itself for the root
  std::string name;  // the entry's name in `parent`; "" for the root
  std::string path;  // the entry's full path (the root's final path for the root)
  bool root = false;

  int dir() const { return parent.get(); }
};

// Resolves `path` beneath `root` (the folder's final path). Refusals:
// EACCES "zelk never shares this path" when the requested or the resolved
// path is fenced; EACCES "path escapes the folder" when a link on the way
// leaves the root; ENOTDIR "not a directory" when a name on the way is no
// folder; the system's error (ENOENT for a missing folder, ELOOP after 40
// links).
[[nodiscard]] base::Result<Resolved> Resolve(const std::string& root, std::string_view path, const FenceSet& fence);

// EACCES "zelk never shares this path" when a fenced folder lies inside the
// resolved entry, so that removing or moving it would take that along.
[[nodiscard]] base::Error guard(const Resolved& r, const FenceSet& fence);

}  // namespace zelk::caps::fs
