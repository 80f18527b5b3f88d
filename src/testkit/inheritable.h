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

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <string>

#include "loop/cloexec.h"

namespace zelk::testkit {

// Each as "<number> -> <what it is>".
inline std::set<std::string> InheritableDescriptors() {
  std::set<std::string> out;
  for (int fd : loop::OpenDescriptors()) {
    if (fd < 3) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    const std::string name = std::to_string(fd);
    char target[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    out.insert(name + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
  }
  return out;
}

}  // namespace zelk::testkit
