/*
 * Names the per-user control folder, opens it only after checking it, and takes the lock files
 * that mark a socket as live. Dir chooses the cache-based folder unless it is too long for socket
 * paths, while SearchDirs lists both candidates for readers. OpenPrivateDir creates and judges the
 * folder through one descriptor; PathVia and HoldLockAt then reach entries through that same
 * descriptor. HoldLock opens, locks and re-checks the file in a loop, and ReleaseLock undoes it.
 */
#include "ctl/dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "dirs/dirs.h"
#include "flock/flock.h"

namespace zelk::ctl {

const base::Error ErrNoUserDir = base::Error::New("no per-user directory");

namespace {

// Room a folder leaves for "/<pid>.sock" within the socket path limit.
constexpr size_t kNameRoom = 16;
// With 16 bytes of room, a primary of 84 bytes is kept (84 + 16 = 100) and one of 85 falls back.
constexpr size_t kMaxDirLen = 100;

// Trailing slashes are dropped except for a lone "/". For example, "/t/slash/" with "zelk/run"
// gives "/t/slash/zelk/run", and "/" with "x" gives "/x".
std::string Join(std::string dir, std::string_view name) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

base::Result<std::string> Primary() {
  auto cache = dirs::UserCacheDir();
  if (!cache.ok()) return cache.error();
  return Join(*cache, "zelk/run");
}

base::Result<std::string> Fallback() {
  auto home = dirs::HomeDir();
  if (!home.ok()) return home.error();
  return Join(*home, ".zelk-run");
}

}  // namespace

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The self-check matters: without it, self-assignment would close the very descriptor it keeps.
DirFd& DirFd::operator=(DirFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Only the primary's length is judged. A primary that cannot be named returns its error without
// trying the home folder.
base::Result<std::string> Dir() {
  auto primary = Primary();
  if (!primary.ok()) return primary.error();
  if (primary->size() + kNameRoom <= kMaxDirLen) return primary;
  return Fallback();
}

base::Result<std::vector<std::string>> SearchDirs() {
  std::vector<std::string> out;
  if (auto p = Primary(); p.ok()) out.push_back(*p);
  // A failing candidate is skipped, and the fallback is dropped when it equals the primary.
  // ErrNoUserDir is returned only when both fail.
  if (auto f = Fallback(); f.ok() && (out.empty() || out[0] != *f)) out.push_back(*f);
  if (out.empty()) return ErrNoUserDir;
  return out;
}

base::Result<DirFd> OpenPrivateDir(const std::string& path, const std::function<void(const std::string&)>& log) {
  if (path.empty() || path[0] != '/') return base::Errorf("control folder {} is not absolute", base::Quote(path));
  auto slash = path.find_last_of('/');
  // For a top-level path such as "/x", slash is 0 and the root needs no creating.
  if (slash > 0) {
    if (auto err = dirs::MkdirAll(path.substr(0, slash))) return err;
  }
  // EEXIST is tolerated; whatever already sits at the path is judged by the open that follows.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::FromErrno(errno, "mkdir " + path);
  // Judge and tighten the folder through one descriptor, and serve through
  // it too, so that nobody can swap a link or another folder in between.
  DirFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    // O_NOFOLLOW on a link gives ELOOP, and O_DIRECTORY on a file gives ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) return base::Errorf("{} is not a folder", path);
    return base::FromErrno(errno, "open " + path);
  }
  struct stat st;
  if (fstat(dir.get(), &st) != 0) return base::FromErrno(errno, "stat " + path);
  // A folder of another user is refused and left unchanged.
  if (st.st_uid != geteuid()) return base::Errorf("{} belongs to user {}, not to you", path, st.st_uid);
  // Any group or other bit triggers the change. The log shows the old mode as four octal digits,
  // such as 0755.
  if ((st.st_mode & 077) != 0) {
    if (fchmod(dir.get(), 0700) != 0) return base::FromErrno(errno, "chmod " + path);
    if (log) {
      log(fmt::format("ctl: {} was open to other users (permissions {:04o}); made it private", path,
                      st.st_mode & 07777));
    }
  }
  return dir;
}

base::Error EnsureDir(const std::string& path, const std::function<void(const std::string&)>& log) {
  auto dir = OpenPrivateDir(path, log);
  return dir.ok() ? base::Error() : dir.error();
}

std::optional<DirFd> OpenOwnDir(const std::string& path) {
  // Unlike OpenPrivateDir, this never creates or tightens anything; any failed check gives
  // nullopt.
  DirFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!dir.ok()) return std::nullopt;
  struct stat st;
  if (fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return dir;
}

bool OwnDir(const std::string& path) { return OpenOwnDir(path).has_value(); }

std::string PathVia(const DirFd& dir, const std::string& path, const std::string& name) {
  // The /proc probe runs once per process. With descriptor 5 and "12.sock", the result is
  // "/proc/self/fd/5/12.sock".
  static const bool proc = access("/proc/self/fd", X_OK) == 0;
  if (!proc || !dir.ok()) return Join(path, name);
  return fmt::format("/proc/self/fd/{}/{}", dir.get(), name);
}

base::Result<bool> LockWithin(int fd, std::chrono::nanoseconds wait, const std::shared_ptr<loop::Clock>& clock) {
  // A wait of zero makes exactly one try. A 100 ms wait retries about every 20 ms, and the last
  // sleep is cut to the deadline.
  auto deadline = loop::Now(clock) + wait;
  for (;;) {
    auto locked = flock::TryLock(fd);
    if (!locked.ok() || *locked) return locked;
    auto now = loop::Now(clock);
    if (now >= deadline) return false;
    (void)loop::BlockUntil({}, std::min<loop::TimePoint>(now + std::chrono::milliseconds(20), deadline), clock);
  }
}

base::Result<std::optional<int>> HoldLockAt(const DirFd& dir, const std::string& name, const std::string& path,
                                            std::chrono::nanoseconds wait,
                                            const std::shared_ptr<loop::Clock>& clock) {
  // Without a folder descriptor, name is resolved from the working directory; HoldLock passes the
  // full path as name.
  int at = dir.ok() ? dir.get() : AT_FDCWD;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = openat(at, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return base::FromErrno(errno, "open " + path);
    struct stat held, now;
    // Anything other than a regular file is refused, and the descriptor is closed before
    // returning.
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      close(fd);
      return base::Errorf("open {}: not a regular file", path);
    }
    auto locked = LockWithin(fd, wait, clock);
    if (!locked.ok()) {
      close(fd);
      return base::Wrap(locked.error(), "lock " + path);
    }
    // Another holder is not an error: the caller gets an empty optional.
    if (!*locked) {
      close(fd);
      return std::optional<int>();
    }
    // Another process may have removed or replaced the file between our
    // open and our lock; a lock on a file no longer at the path guards
    // nothing.
    if (fstatat(at, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      return std::optional<int>(fd);
    }
    // The stale lock is released, and the next pass opens whatever file now sits at the name.
    ReleaseLock(fd);
  }
  return base::Errorf("{} keeps changing", path);
}

base::Result<std::optional<int>> HoldLock(const std::string& path, std::chrono::nanoseconds wait,
                                          const std::shared_ptr<loop::Clock>& clock) {
  return HoldLockAt(DirFd(), path, path, wait, clock);
}

// A negative descriptor is ignored, so a never-taken lock can be passed safely.
void ReleaseLock(int fd) {
  if (fd < 0) return;
  flock::Unlock(fd);
  close(fd);
}

}  // namespace zelk::ctl
