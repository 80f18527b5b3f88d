// A stand-in for a browser process in tests: it runs under whatever command
// line the test gives it and waits to be ended. With STAND_IN_CHILD set it
// first starts one child of its own, so process-tree endings can be checked.
// With STAND_IN_TITLE set it rewrites its title as a browser's child
// processes do: its arguments become one line in a single argument. With
// STAND_IN_LISTEN set to a file it listens on a TCP port of 127.0.0.1, as a
// browser started with --remote-debugging-port=0 does, and writes the port
// into that file in the form of a DevToolsActivePort file.
// Both die with their parent, so a failed test leaves nothing running.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "browser/listen_test.h"

namespace {

// Listens on a port of 127.0.0.1 and writes it to `file` in the form of a
// DevToolsActivePort file; false on failure.
bool Listen(const char* file) {
  int port = zelk::browser::testing::ListenOnLoopback();
  return port > 0 && zelk::browser::testing::WriteWhole(file, std::to_string(port) + "\n/devtools/browser/stand-in\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (const char* file = std::getenv("STAND_IN_LISTEN"); file != nullptr && !Listen(file)) {
    std::perror("stand-in: listen");
    return 1;
  }
  if (std::getenv("STAND_IN_TITLE") != nullptr) {
    // The arguments lie one after another; the separators become blanks.
    for (int i = 0; i + 1 < argc; ++i) argv[i][std::strlen(argv[i])] = ' ';
  }
  if (std::getenv("STAND_IN_CHILD") != nullptr) {
    pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
  }
  for (;;) ::pause();
}
