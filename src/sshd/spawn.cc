#include "sshd/spawn.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zelk::sshd::internal {

void ExecChild(const std::string& dir, char* const* argv, char* const* envp, int reportFd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  if (dir.empty() || ::chdir(dir.c_str()) == 0) ::execvpe(argv[0], argv, envp);
  int e = errno;
  [[maybe_unused]] auto n = ::write(reportFd, &e, sizeof e);
  ::_exit(127);
}

int ReadExecError(int reportFd) {
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(reportFd, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  return n == sizeof childErr ? childErr : 0;
}

}  // namespace zelk::sshd::internal
