// An exclusive lock on the first byte of an open file, tried once and never
// waited for. The control socket, the pairing state files and the screen
// journal use it to tell a live owner from a stale file. And the lock of a
// whole open file that needs no writing descriptor (a folder, a program
// file): a self-update holds its target's folder with it.
//
// The lock is an open-file-description lock (fcntl F_OFD_SETLK): it belongs
// to the open file, not to the process, so closing some other descriptor of
// the same file does not drop it (as it would a classic POSIX record lock),
// and two opens of one file conflict even within one process. It is released
// by Unlock or when the last descriptor of that open file is closed,
// including when the process dies.
//
//   int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
//   auto locked = flock::TryLock(fd);
//   if (!locked.ok()) return locked.error();
//   if (!*locked) { /* held by someone else */ }
//
// Thread-safety: both functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/result.h"

namespace zelk::flock {

// Takes the lock: true when taken, false (no error) when another open file
// holds it; any other failure (a bad descriptor, one not open for writing)
// is that system error.
base::Result<bool> TryLock(int fd);

// Releases the lock; a failure is ignored.
void Unlock(int fd);

// Takes an exclusive lock on the whole file open at `fd`, which may be open
// read-only or be a folder (flock(2)): true when taken, false (no error)
// when another open file of it holds one; any other failure is that system
// error. Like the one-byte lock it belongs to the open file, goes with its
// last descriptor, and two opens of one file conflict even within one
// process; the two kinds never conflict with each other. Anyone who can
// open the file can hold it (WholeLockHolders tells who does).
base::Result<bool> TryLockWhole(int fd);

// The accounts that started the processes that hold a whole-file lock on
// the file open at `fd` (their real user ids), one per process, as the
// kernel lists them (/proc/locks, by device and inode, with the id of the
// process that took each lock; read more than once, as its lines shift
// while other locks come and go). A holder is whoever started it, not the
// account a set-user-id program it runs acts as: a user's `su` waiting at
// its password prompt with the lock taken is that user's hold, not root's.
// A holder whose process cannot be seen (gone since, or in another process
// namespace) is left out, and the answer may be out of date once read: it
// serves to tell whose lock refused this process, not to grant anything.
base::Result<std::vector<uid_t>> WholeLockHolders(int fd);

}  // namespace zelk::flock
