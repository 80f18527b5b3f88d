#include "flock/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "proc/owner.h"

namespace zelk::flock {
namespace {

int SetLock(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Adds to `pids` the processes that /proc/locks lists as holding a
// whole-file lock on the file of device maj:min and inode `ino`. Read in
// pieces and line by line: any account can make the list long.
base::Error HoldersListed(unsigned int maj, unsigned int min, ino_t ino, size_t piece, std::set<pid_t>& pids) {
  int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FromErrno(errno, "open /proc/locks");
  constexpr size_t kLineMax = 512;  // a line is under 100 bytes; a longer one is skipped
  char chunk[16384];
  std::string line;
  bool overlong = false;
  auto take = [&] {
    // "1: FLOCK  ADVISORY  WRITE 1655 fe:00:247066 0 EOF"; a waiter's line
    // has "->" after the number and holds nothing.
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned int lineMaj = 0, lineMin = 0;
    std::uintmax_t lineIno = 0;
    if (std::sscanf(line.c_str(), "%*s %15s %15s %15s %ld %x:%x:%ju", kind, mode, access, &pid, &lineMaj, &lineMin,
                    &lineIno) == 7 &&
        std::string_view(kind) == "FLOCK" && pid > 0 && lineMaj == maj && lineMin == min && lineIno == ino) {
      pids.insert(static_cast<pid_t>(pid));
    }
  };
  for (;;) {
    ssize_t n = ::read(fd, chunk, std::min(piece, sizeof chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::FromErrno(err, "read /proc/locks");
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        if (!overlong) take();
        line.clear();
        overlong = false;
      } else if (line.size() < kLineMax) {
        line.push_back(chunk[i]);
      } else {
        overlong = true;
      }
    }
  }
  if (!overlong && !line.empty()) take();
  ::close(fd);
  return base::Error();
}

}  // namespace

base::Result<bool> TryLock(int fd) {
  int err = SetLock(fd, F_WRLCK);
  if (err == 0) return true;
  if (err == EAGAIN || err == EACCES) return false;
  return base::FromErrno(err);
}

void Unlock(int fd) { (void)SetLock(fd, F_UNLCK); }

base::Result<bool> TryLockWhole(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return base::FromErrno(errno);
}

base::Result<std::vector<uid_t>> WholeLockHolders(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::FromErrno(errno, "stat");
  // The kernel makes /proc/locks a read at a time (a page at most),
  // finding its place again by count: a lock taken or let go elsewhere
  // between two reads shows the line at the seam twice or skips it. A
  // holder is one process however often it is listed, and readings in
  // pieces of other sizes have their seams elsewhere, so one of them lists
  // whom another skipped.
  std::set<pid_t> pids;
  for (size_t piece : {16384, 3001, 1999, 1237}) {
    if (base::Error err = HoldersListed(major(st.st_dev), minor(st.st_dev), st.st_ino, piece, pids)) return err;
  }
  std::vector<uid_t> out;
  for (pid_t pid : pids) {
    if (std::optional<uid_t> uid = proc::RealUid(pid)) out.push_back(*uid);
  }
  return out;
}

}  // namespace zelk::flock
