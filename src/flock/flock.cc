#include "flock/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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
  std::ifstream in("/proc/locks");
  if (!in) return base::FromErrno(errno, "open /proc/locks");
  std::vector<uid_t> out;
  std::string line;
  // "1: FLOCK  ADVISORY  WRITE 1655 fe:00:247066 0 EOF"; a waiter's line
  // has "->" after the number and holds nothing.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file) || pid <= 0) continue;
    unsigned int maj = 0, min = 0;
    std::uintmax_t ino = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%ju", &maj, &min, &ino) != 3) continue;
    if (maj != major(st.st_dev) || min != minor(st.st_dev) || ino != st.st_ino) continue;
    if (std::optional<uid_t> uid = proc::RealUid(static_cast<pid_t>(pid))) out.push_back(*uid);
  }
  return out;
}

}  // namespace zelk::flock
