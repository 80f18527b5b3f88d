// The program's folders and its way of writing state files.
//
// Folders follow the XDG base-directory rules: $XDG_CONFIG_HOME,
// $XDG_CACHE_HOME, $XDG_DATA_HOME and $XDG_STATE_HOME when they hold an
// absolute path (relative values are ignored, as the rules say), else
// ~/.config, ~/.cache, ~/.local/share and ~/.local/state under $HOME. The
// program's own folders are those joined with "zelk".
//
// Naming a folder has no side effects; MakePrivateDir creates one for use:
//
//   auto dir = dirs::ConfigDir();
//   if (!dir.ok()) return dir.error();
//   if (auto err = dirs::MakePrivateDir(*dir)) return err;
//   if (auto err = dirs::WriteFileAtomic(*dir + "/tray-join.json", text)) ...
//
// Thread-safety: all functions are safe from any thread (they read the
// environment, which callers must not change concurrently).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelk::dirs {

// $HOME; fails with "$HOME is not defined" when it is empty.
base::Result<std::string> HomeDir();

// The user's base folders (without "zelk"). Each fails with "neither
// $XDG_CONFIG_HOME nor $HOME are defined" (and so on) when neither an
// absolute XDG value nor $HOME is there.
base::Result<std::string> UserConfigDir();
base::Result<std::string> UserCacheDir();
base::Result<std::string> UserDataDir();
base::Result<std::string> UserStateDir();

// The program's folders: the user's folders joined with "zelk".
base::Result<std::string> ConfigDir();
base::Result<std::string> CacheDir();
base::Result<std::string> DataDir();
base::Result<std::string> StateDir();

// Creates `path` and any missing parents with permissions 0700 (before the
// umask); an existing folder is left as it is. "mkdir <path>: not a
// directory" when a file stands at `path` or at one of its parents.
base::Error MkdirAll(const std::string& path);

// The names in a folder (no "." or ".."), in byte order; "open <dir>: ..."
// when it cannot be read.
base::Result<std::vector<std::string>> ListNames(const std::string& dir);

// Creates `path` and any missing parents with permissions 0700, then checks
// that the folder (following links) is a folder, belongs to the current user
// and grants nothing to group or others. An existing folder that fails the
// check is refused, not changed: "<path> belongs to user <uid>, not to you"
// or "<path> is open to other users (permissions 0755); it must be private".
base::Error MakePrivateDir(const std::string& path);

struct WriteOptions {
  // The temporary file's name: `path` followed by this suffix (".tmp",
  // ".zelk-tmp"); any leftover file or link of that name is removed first.
  // Empty: the file's name, ".zelk-tmp-" and 16 random lower-case
  // hexadecimal digits, a name no one gives a file of their own.
  std::string tempSuffix;
  // For a caller that holds a lock which every writer of `path` takes for
  // the whole write: a temporary of `path` in the random form, of this
  // user's, is then one whose writer died before renaming it (a kill -9),
  // and each is removed before writing. Other files, the lock file and the
  // user's backups ("<name>.1734300000") among them, are never touched.
  bool removeStale = false;
};

// Replaces the file at `path` with `bytes`, readable and writable by the
// owner only: the text goes to a new temporary file in the same folder,
// created with permissions 0600 (exclusive create, links not followed),
// which is synced, closed and renamed over `path`; then the folder is
// synced. On any failure the temporary file is removed and `path` is left
// as it was. Errors name the step and file ("write /x/y.tmp: no space left
// on device"). The folder must exist.
base::Error WriteFileAtomic(const std::string& path, std::string_view bytes, const WriteOptions& options = {});

// How ReadSmall treats a link and a file longer than its limit.
struct ReadOptions {
  // Refuses a symbolic link as the last component of the path (for files
  // that are never links, in folders others can name).
  bool noFollow = false;
  // A file longer than the limit fails with "read <path>: larger than
  // <limit> bytes" instead of being cut at the limit.
  bool whole = false;
};

// At most `limit` bytes of the regular file at `path`, read until its end or
// the limit; works for /proc files, whose sizes are not known up front. The
// buffer grows as the file is read, so the limit is a bound, not an
// allocation. The file is opened without waiting (a FIFO or a device that
// someone put in its place never holds the caller) and anything but a
// regular file is refused: "read <path>: not a regular file". Errors name
// the step and file ("open /x: no such file ..."). This is how the program
// reads every file that another user or process can name.
base::Result<std::string> ReadSmall(const std::string& path, std::size_t limit, ReadOptions options = {});

// The whole file at `path`, for a file whose name others may choose:
// ReadSmall with `whole`, read only when it is a regular file of at most
// `limit` bytes. Errors name the step and
// file ("open /x: no such file or directory", "read /x: not a regular
// file", "read /x: larger than 4096 bytes").
base::Result<std::string> ReadRegular(const std::string& path, std::size_t limit);

}  // namespace zelk::dirs
