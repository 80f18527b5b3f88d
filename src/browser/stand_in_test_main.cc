// A stand-in for a browser process in tests: it runs under whatever command
// line the test gives it and waits to be ended. With STAND_IN_CHILD set it
// first starts one child of its own, so process-tree endings can be checked.
// With STAND_IN_TITLE set it rewrites its title as a browser's child
// processes do: its arguments become one line in a single argument.
// Both die with their parent, so a failed test leaves nothing running.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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
