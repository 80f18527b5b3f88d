#include "sshd/spawn.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

base::Result<Spawned> Spawn(char* const* argv, char* const* envp, const std::string& dir, const winsize* terminal) {
  int report[2] = {-1, -1}, in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int master = -1, slave = -1;
  auto cleanup = [&] {
    for (int* p : {in, out, err, report}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    CloseFd(master);
    CloseFd(slave);
  };
  // A pipe that reports the child's exec failure (closed on success).
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return base::FromErrno(e, "pipe");
  }
  if (terminal != nullptr) {
    winsize ws = *terminal;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
      int e = errno;
      cleanup();
      return base::FromErrno(e, "openpty");
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return base::FromErrno(e, "pipe");
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    return base::FromErrno(e, "fork");
  }
  if (pid == 0) {
    ::setsid();
    if (slave >= 0) {
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
    } else {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
    }
    ExecChild(dir, argv, envp, report[1]);
  }
  CloseFd(report[1]);
  if (int childErr = ReadExecError(report[0]); childErr != 0) {
    cleanup();
    ::waitpid(pid, nullptr, 0);
    return base::FromErrno(childErr);
  }
  Spawned sp;
  sp.pid = pid;
  sp.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (sp.pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    cleanup();
    return base::FromErrno(e, "pidfd_open");
  }
  if (slave >= 0) {
    sp.pty = true;
    sp.out = master;
    sp.in = ::dup(master);
    master = -1;
    ::fcntl(sp.in, F_SETFD, FD_CLOEXEC);
  } else {
    sp.in = in[1];
    sp.out = out[0];
    sp.err = err[0];
    in[1] = out[0] = err[0] = -1;
  }
  cleanup();
  return sp;
}

}  // namespace zelk::sshd::internal
