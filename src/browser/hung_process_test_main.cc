// A process that holds its own memory map's lock for good, as any local user
// can make one: it maps a file whose reads never answer (on a file system
// that stalls), faults the mapping in through /proc/self/mem (the read takes
// the map's lock for reading and waits on the file), and, from a second
// thread, asks for another mapping (which waits to take the lock for
// writing; from then on every reader of the lock waits too, a read of its
// /proc/<pid>/cmdline among them).
//
// Usage: browser_hung_process <file that hangs> <folder>
// It first listens on a TCP port of 127.0.0.1 and writes the port to
// <folder>/port. Then it faults the mapping in; a line on its standard input
// makes the second thread ask for the mapping (a test sees that thread wait,
// in state D, once the lock is held for good). It dies with its parent; a
// stuck read ends when the file system goes away.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "browser/listen_test.h"

using zelk::browser::testing::ListenOnLoopback;
using zelk::browser::testing::WriteWhole;

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <file that hangs> <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[2];
  int port = ListenOnLoopback();
  if (port <= 0 || !WriteWhole(folder + "/port", std::to_string(port) + "\n")) {
    std::perror("listen");
    return 1;
  }
  int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  std::thread writer([] {
    char c;
    if (::read(0, &c, 1) != 1) return;
    void* more = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    (void)more;
  });
  int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  char c;
  // Returns only once the file system is gone (with an error then).
  (void)::pread(mem, &c, 1, static_cast<off_t>(reinterpret_cast<uintptr_t>(mapped)));
  writer.join();
  return 0;
}
