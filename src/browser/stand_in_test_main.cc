// A stand-in for a browser process in tests: it runs under whatever command
// line the test gives it and waits to be ended. With STAND_IN_CHILD set it
// first starts one child of its own, so process-tree endings can be checked.
// Both die with their parent, so a failed test leaves nothing running.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

int main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::getenv("STAND_IN_CHILD") != nullptr) {
    pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
  }
  for (;;) ::pause();
}
