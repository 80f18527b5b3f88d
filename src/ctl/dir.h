// The control folder and the lock files that guard its sockets.
//
// The control folder is private to the user: the user's cache folder
// joined with "zelk" and "run" ($XDG_CACHE_HOME/zelk/run, else
// ~/.cache/zelk/run), or "~/.zelk-run" when that path leaves too little
// room for a socket name (a socket path must fit in 107 bytes: the folder's
// length plus 16 may not exceed 100). Each serving process has
// "<pid>.sock" there and "<pid>.sock.lock", whose lock it holds while it
// serves, so that a live socket (lock held) can be told from a stale one
// (lock free).
//
// The folder lives under the user's own home, where nobody else can create
// it first; all the same, it is used only when it is a folder itself (never
// a link), owned by this user and closed to everybody else, and it is then
// used through the descriptor that was checked, so that nothing can be
// swapped in between the check and the use.
//
// Thread-safety: every function is safe from any thread; they read the
// environment, which callers must not change concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "loop/clock.h"

namespace zelk::ctl {

// "no per-user directory"
extern const base::Error ErrNoUserDir;

// The control folder where this process serves. Fails when the user's
// cache folder cannot be named (the home folder is then not tried either).
base::Result<std::string> Dir();

// Every folder a control socket of this user may be in, primary first,
// whatever their length; none is ErrNoUserDir.
base::Result<std::vector<std::string>> SearchDirs();

// An open descriptor that is closed when the object goes.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd();
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Makes `path` ready to serve in and opens it: creates it (and missing
// parents) with permissions 0700. The folder itself must be a real folder
// ("<path> is not a folder" for a link or a file) owned by this user
// ("<path> belongs to user <uid>, not to you"). One of ours that others may
// enter is made private and `log` gets one line saying so.
base::Result<DirFd> OpenPrivateDir(const std::string& path, const std::function<void(const std::string&)>& log);

// OpenPrivateDir without keeping the descriptor.
base::Error EnsureDir(const std::string& path, const std::function<void(const std::string&)>& log);

// The folder at `path` opened for listing when it may be listed: a folder
// itself (no link followed), owned by this user and closed to everybody
// else; nullopt otherwise.
std::optional<DirFd> OpenOwnDir(const std::string& path);

// Whether `path` may be listed (OpenOwnDir would open it).
bool OwnDir(const std::string& path);

// A name for the entry `name` of the open folder `dir` that a socket call
// resolves through that very folder, whatever happens to its path meanwhile
// (its /proc/self/fd form); `path` (the folder's own path) when /proc is not
// there.
std::string PathVia(const DirFd& dir, const std::string& path, const std::string& name);

// Takes the lock of `fd` (flock::TryLock), retrying every 20 ms while
// another holds it, until `wait` has passed on `clock` (null: the steady
// clock); an error ends the wait.
base::Result<bool> LockWithin(int fd, std::chrono::nanoseconds wait, const std::shared_ptr<loop::Clock>& clock = nullptr);

// Opens (creating with 0600) and locks the lock file at `path` within
// `wait`, making sure the lock is held on the file still at the path:
// the open, locked descriptor, or nullopt when another holds the lock.
// "<path> keeps changing" when the file is replaced under us five times.
base::Result<std::optional<int>> HoldLock(const std::string& path, std::chrono::nanoseconds wait,
                                          const std::shared_ptr<loop::Clock>& clock = nullptr);

// HoldLock of the entry `name` of the open folder `dir`; `path` names the
// file in errors.
base::Result<std::optional<int>> HoldLockAt(const DirFd& dir, const std::string& name, const std::string& path,
                                            std::chrono::nanoseconds wait,
                                            const std::shared_ptr<loop::Clock>& clock = nullptr);

// Unlocks and closes a descriptor from HoldLock.
void ReleaseLock(int fd);

}  // namespace zelk::ctl
