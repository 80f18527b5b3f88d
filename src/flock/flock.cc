#include "flock/flock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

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

}  // namespace zelk::flock
