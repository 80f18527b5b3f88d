// The pairing state files' plumbing: the lock file beside each state file,
// bounded reads and owner-only atomic writes. Several zelk processes share
// these files (an open in one terminal, unpair in another), so every change
// happens under the file's lock and reaches the file only by a rename.
//
// Thread-safety: the functions block (file-system calls, waiting for a
// lock held elsewhere): loop tasks call them on the worker pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "loop/clock.h"

namespace zelk::signal::loopback {

// How long a change waits for another process's lock.
inline constexpr std::chrono::milliseconds kLockWait{5000};
// How often the lock is tried again meanwhile.
inline constexpr std::chrono::milliseconds kLockRetry{20};

// "the loopback state is being changed by another zelk; try again"
extern const base::Error ErrStateBusy;

// A held lock on "<state file>.lock"; released (and the file closed) when
// it goes. Move-only.
class StateLock {
 public:
  StateLock() = default;
  StateLock(StateLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StateLock& operator=(StateLock&& o) noexcept;
  ~StateLock();

 private:
  friend base::Result<StateLock> LockStateFile(const std::string& path, std::chrono::milliseconds wait,
                                               const std::shared_ptr<loop::Clock>& clock);
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock of state file `path`: makes its folder private (0700)
// when needed, opens or creates "<path>.lock" (0600) and tries its file
// lock every kLockRetry until `wait` has passed (ErrStateBusy then), both
// on `clock` (null: the steady clock).
base::Result<StateLock> LockStateFile(const std::string& path, std::chrono::milliseconds wait = kLockWait,
                                      const std::shared_ptr<loop::Clock>& clock = nullptr);

// The text of a state file, nullopt when there is none. Only a regular
// file of at most `limit` bytes is read, and it is opened without waiting,
// so a FIFO or device put in its place is refused, not waited on.
base::Result<std::optional<std::string>> ReadStateFile(const std::string& path, std::size_t limit);

// Replaces the state file with `text`, readable by the owner only from the
// start: a new 0600 file beside it ("<name>.zelk-tmp-<random>") renamed
// over it. The folder is made (0700) when missing. The caller holds the
// file's lock, as every writer of it does for the whole write, so a
// temporary of the file found then was left by a writer that was killed:
// it is removed (it may hold the private key). Nothing else is: a user's
// backup such as "loopback-identity.json.1734300000" stays.
base::Error WriteStateFile(const StateLock& held, const std::string& path, std::string_view text);

}  // namespace zelk::signal::loopback
