// Owner-only folders and files for the state the browser component keeps
// (profiles, Preferences, the last-launch record).
//
// Thread-safety: reentrant; two writers of the same file race as the file
// system lets them (the last rename wins, each file whole).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelk::browser::internal {

// Creates the folder and its missing parents, each 0700 (before the umask).
// An existing folder is left as it is.
[[nodiscard]] base::Error MkdirAll(const std::string& dir);

// Writes `data` to `tmp` (0600, never through a link planted there) and
// renames it over `path`, so readers see the old file or the new one. The
// temporary file is removed when a step fails.
[[nodiscard]] base::Error ReplaceFile(const std::string& path, const std::string& tmp, std::string_view data);

}  // namespace zelk::browser::internal
