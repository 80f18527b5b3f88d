// The control folder and the lock files that guard its sockets.
//
// The control folder is private to the user: $XDG_RUNTIME_DIR/zelk when
// $XDG_RUNTIME_DIR holds an absolute path short enough for socket paths
// (a socket path must fit in 107 bytes: the folder's length plus 16 may not
// exceed 100), else "zelk-<uid>" in the temporary folder ($TMPDIR when it
// is absolute, else /tmp). Each serving process has "<pid>.sock" there and
// "<pid>.sock.lock", whose lock it holds while it serves, so that a live
// socket (lock held) can be told from a stale one (lock free).
//
// Thread-safety: every function is safe from any thread; they read the
// environment, which callers must not change concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelk::ctl {

// "no per-user directory"
extern const base::Error ErrNoUserDir;

// The control folder where this process serves.
base::Result<std::string> Dir();

// Every folder a control socket of this user may be in, primary first,
// whatever their length; none is ErrNoUserDir.
base::Result<std::vector<std::string>> SearchDirs();

// Makes `path` ready to serve in: creates it (and missing parents) with
// permissions 0700. An existing folder must be a real folder (not a link)
// owned by this user: "<path> belongs to user <uid>, not to you" otherwise.
// One of ours that others may enter is made private and `log` gets one line
// saying so.
base::Error EnsureDir(const std::string& path, const std::function<void(const std::string&)>& log);

// Whether `path` may be listed: a folder itself (no link followed), owned
// by this user and closed to everybody else.
bool OwnDir(const std::string& path);

// Takes the lock of `fd` (flock::TryLock), retrying every 20 ms while
// another holds it, until `wait` has passed; an error ends the wait.
base::Result<bool> LockWithin(int fd, std::chrono::nanoseconds wait);

// Opens (creating with 0600) and locks the lock file at `path` within
// `wait`, making sure the lock is held on the file still at the path:
// the open, locked descriptor, or nullopt when another holds the lock.
// "<path> keeps changing" when the file is replaced under us five times.
base::Result<std::optional<int>> HoldLock(const std::string& path, std::chrono::nanoseconds wait);

// Unlocks and closes a descriptor from HoldLock.
void ReleaseLock(int fd);

}  // namespace zelk::ctl
