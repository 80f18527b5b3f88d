/*
 * Gives loopback state files an advisory lock on a sibling ".lock" file, owned by a StateLock
 * through its descriptor. A read maps a missing file to no value, and an atomic write takes the
 * held lock as a parameter.
 */
#include "signal/loopback/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "dirs/dirs.h"
#include "flock/flock.h"

namespace zelk::signal::loopback {

const base::Error ErrStateBusy = base::Error::New("the loopback state is being changed by another zelk; try again");

namespace {

std::string FolderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

StateLock& StateLock::operator=(StateLock&& o) noexcept {
  if (this != &o) {
    // The lock this object already holds is released before it takes over the other's descriptor.
    this->~StateLock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ < 0) return;
  flock::Unlock(fd_);
  ::close(fd_);
  fd_ = -1;
}

base::Result<StateLock> LockStateFile(const std::string& path, std::chrono::milliseconds wait,
                                      const std::shared_ptr<loop::Clock>& clock) {
  if (auto err = dirs::MakePrivateDir(FolderOf(path))) return err;
  std::string lockPath = path + ".lock";
  // O_NOFOLLOW refuses a lock path that is a symlink; a new lock file is created with mode 0600.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return base::FromErrno(errno, "open " + lockPath);
  // From here the descriptor is owned by held, so every early return closes it.
  StateLock held(fd);
  // A zero wait makes exactly one attempt before ErrStateBusy.
  auto until = loop::Now(clock) + wait;
  for (;;) {
    auto locked = flock::TryLock(fd);
    if (!locked.ok()) return base::Wrap(locked.error(), "lock " + lockPath);
    if (*locked) return held;
    auto now = loop::Now(clock);
    // Each retry sleeps at most kLockRetry and never past the deadline.
    if (now >= until) return ErrStateBusy;
    (void)loop::BlockUntil({}, std::min<loop::TimePoint>(now + kLockRetry, until), clock);
  }
}

base::Result<std::optional<std::string>> ReadStateFile(const std::string& path, std::size_t limit) {
  auto text = dirs::ReadRegular(path, limit);
  if (!text.ok()) {
    // A missing file gives an empty optional; any other read failure is returned.
    if (base::ErrnoOf(text.error()) == ENOENT) return std::optional<std::string>();
    return text.error();
  }
  return std::optional<std::string>(std::move(*text));
}

// The StateLock parameter is unused; it means only a caller holding the lock can write.
base::Error WriteStateFile(const StateLock&, const std::string& path, std::string_view text) {
  if (auto err = dirs::MakePrivateDir(FolderOf(path))) return err;
  return dirs::WriteFileAtomic(path, text, {.removeStale = true});
}

}  // namespace zelk::signal::loopback
