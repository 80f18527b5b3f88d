// Paths inside a held folder (root.h), walked beneath its descriptor: each
// folder on the way is opened from the root descriptor with no link
// followed and no ".." handed to the kernel, a link met on the way is read
// and its target walked in its place (a target that stays inside the root
// works, one that leaves it is refused), ".." climbs back by the names the
// walk came down, and the result holds the open parent folder, so that what
// acts on the entry acts in the very folder that was checked even when the
// tree changes meanwhile. The shared folders (caps/fs/paths.h) and the SFTP
// server resolve their paths with it.
//
// Thread-safety: stateless. Walk blocks on the file system (worker pool).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "beneath/fd.h"
#include "beneath/root.h"

namespace zelk::beneath {

// A resolved path.
struct Resolved {
  Fd parent;         // the folder holding the entry (a path descriptor); the root itself for the root
  std::string name;  // the entry's name in `parent`; "" for the root
  std::string path;  // the entry's full path (the root's path for the root)
  bool root = false;

  int dir() const { return parent.get(); }
};

// The refusal of a path that leaves its folder.
inline constexpr std::string_view kEscapes = "path escapes the folder";

// Walks `names` beneath `root`: ".." among them climbs by the names walked
// (at the root of "/" it stays there, elsewhere it is EACCES "path escapes
// the folder"), a link on the way whose target leaves the root is EACCES
// "path escapes the folder" too, a name on the way that is no folder ENOTDIR
// "not a directory" (error.h), and more than 40 links ELOOP. The last name
// is not followed unless `followLast`; a missing last name is still the
// result. No names give the root itself.
[[nodiscard]] base::Result<Resolved> Walk(const Root& root, const std::vector<std::string>& names, bool followLast);

}  // namespace zelk::beneath
