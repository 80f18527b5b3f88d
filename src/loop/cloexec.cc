/*
 * Lists the process's open descriptors from /proc/self/fd and sets close-on-exec on them;
 * CloseOnExecAcross lists them before and after a call and marks only the new ones.
 */
#include "loop/cloexec.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace zelk::loop {

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  int dfd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fds;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return fds;
  }
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // "." and ".." parse no digits, so end stays at d_name and they are skipped; dfd is left out
    // because closedir closes it.
    if (end != e->d_name && *end == '\0' && fd != dfd) fds.insert(static_cast<int>(fd));
  }
  ::closedir(d);
  return fds;
}

void CloseOnExec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  // A descriptor already closed fails F_GETFD and is left alone.
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void CloseOnExecAcross(const std::function<void()>& make) {
  const std::set<int> before = OpenDescriptors();
  make();
  for (int fd : OpenDescriptors()) {
    if (!before.contains(fd)) CloseOnExec(fd);
  }
}

}  // namespace zelk::loop
