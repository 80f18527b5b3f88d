#include "sshd/spawn.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

namespace {

constexpr std::pair<std::string_view, int> kSignals[] = {
    {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
    {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
    {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
};

}  // namespace

int SignalNumber(std::string_view name) {
  for (const auto& [n, sig] : kSignals) {
    if (n == name) return sig;
  }
  return 0;
}

std::string SignalName(int sig) {
  for (const auto& [n, s] : kSignals) {
    if (s == sig) return std::string(n);
  }
  return "";
}

}  // namespace zelk::sshd::internal
