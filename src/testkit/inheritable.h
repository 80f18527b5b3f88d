// The descriptors a child of this process would inherit: those open without
// close-on-exec, beyond the standard streams. A test takes them before and
// after the code it checks made its descriptors; whatever is new was made
// without the flag.
//
//   auto before = testkit::InheritableDescriptors();
//   ... listen, accept, connect ...
//   EXPECT_EQ(testkit::InheritableDescriptors(), before);
//
// Thread-safety: safe from any thread; descriptors opened or closed by other
// threads meanwhile may or may not be seen.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>

namespace zelk::testkit {

// Each as "<number> -> <what it is>".
inline std::set<std::string> InheritableDescriptors() {
  std::set<std::string> out;
  int dfd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return out;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 3 || fd == dfd) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(dfd, e->d_name, target, sizeof target - 1);
    out.insert(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
  }
  ::closedir(d);
  return out;
}

}  // namespace zelk::testkit
