#include "sshd/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "proc/spawn.h"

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

// How long Release waits for a keeper to end its tree and exit.
constexpr int kKeeperWaitMillis = 5000;

// The keeper's side. It runs in a child of a threaded program that never
// execs, so it calls only async-signal-safe functions: no allocation, no
// locks, no stdio.

void noop(int) {}

void writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// Closes every descriptor but `a` and `b`.
void closeAllBut(int a, int b) {
  if (a > b) std::swap(a, b);
  auto closeRange = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
    // Kernels before close_range: one by one, as far as descriptors go.
    long top = ::sysconf(_SC_OPEN_MAX);
    unsigned last = std::min<unsigned long>(hi, top > 0 ? static_cast<unsigned long>(top) : 65536UL);
    for (unsigned fd = lo; fd <= last && fd < UINT_MAX; ++fd) ::close(static_cast<int>(fd));
  };
  if (a > 0) closeRange(0, static_cast<unsigned>(a) - 1);
  closeRange(static_cast<unsigned>(a) + 1, static_cast<unsigned>(b) - 1);
  closeRange(static_cast<unsigned>(b) + 1, UINT_MAX);
}

// The parent of `pid` as /proc tells it, or -1.
pid_t parentOf(pid_t pid) {
  char path[32] = "/proc/";
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); v > 0 && n < 16; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  char* p = path + 6;
  while (n > 0) *p++ = digits[--n];
  for (const char* s = "/stat"; *s != '\0'; ++s) *p++ = *s;
  *p = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t len = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (len <= 0) return -1;
  // "pid (comm) S ppid ...": the name may hold ")" itself, the last one
  // ends it.
  ssize_t close = -1;
  for (ssize_t i = 0; i < len; ++i) {
    if (buf[i] == ')') close = i;
  }
  ssize_t i = close + 4;  // ") S "
  if (close < 0 || i >= len) return -1;
  pid_t parent = 0;
  for (; i < len && buf[i] >= '0' && buf[i] <= '9'; ++i) parent = parent * 10 + (buf[i] - '0');
  return parent;
}

// Kills every child of this process: the command and whatever was left to
// it. Its children are its own to reap, so none of these ids can have been
// handed on.
void killChildren() {
  pid_t self = ::getpid();
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(struct dirent64) char buf[8192];
  for (;;) {
    ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      pid_t pid = 0;
      const char* s = d->d_name;
      for (; *s >= '0' && *s <= '9'; ++s) pid = pid * 10 + (*s - '0');
      if (*s != '\0' || pid <= 0 || pid == self) continue;
      if (parentOf(pid) == self) ::kill(pid, SIGKILL);
    }
  }
  ::close(dir);
}

// Until released (a 0 byte, or the end of `control` once the program has
// gone): passes signal numbers read from `control` to the command's group
// while it runs, reaps whatever ends and tells `report` the command's wait
// status. Then kills everything beneath it, reaps it and exits.
[[noreturn]] void keep(pid_t cmd, int control, int report) {
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::signal(s, SIG_IGN);
  }
  struct sigaction sa {};
  sa.sa_handler = noop;
  ::sigaction(SIGCHLD, &sa, nullptr);
  // SIGCHLD is taken only while waiting in ppoll, so none is missed between
  // the reaping and the wait.
  sigset_t chld, none;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &chld, nullptr);

  bool ended = false;
  auto reap = [&](int flags) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(-1, &st, flags);
    } while (r < 0 && errno == EINTR);
    if (r == cmd && !ended) {
      ended = true;
      writeAll(report, &st, sizeof st);
    }
    return r;
  };
  for (bool released = false; !released;) {
    while (reap(WNOHANG) > 0) {
    }
    pollfd p{control, POLLIN, 0};
    if (::ppoll(&p, 1, nullptr, &none) < 0) continue;
    unsigned char bytes[64];
    ssize_t k = ::read(control, bytes, sizeof bytes);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) break;
    for (ssize_t i = 0; i < k; ++i) {
      if (bytes[i] == 0) {
        released = true;
      } else if (!ended) {
        ::kill(-cmd, bytes[i]);
      }
    }
  }
  if (!ended) ::kill(-cmd, SIGKILL);
  // A killed process's children come to the keeper when it dies: round
  // after round until nothing is left (mostly nothing is, from the start).
  for (;;) {
    pid_t r;
    while ((r = reap(WNOHANG)) > 0) {
    }
    if (r < 0) break;  // no child left
    killChildren();
    if (reap(0) < 0) break;
  }
  ::_exit(0);
}

// Keepers that were still ending their trees when released; reaped by a
// later Release.
base::Mutex lateMu;
std::vector<int>& lateKeepers() ZELK_REQUIRES(lateMu) {
  static auto* fds = new std::vector<int>;
  return *fds;
}

void reapLate() {
  base::MutexLock lock(lateMu);
  auto& fds = lateKeepers();
  std::erase_if(fds, [](int fd) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == 0) {
      return false;
    }
    ::close(fd);
    return true;
  });
}

}  // namespace

struct Starter {
  static base::Result<Spawned> Start(char* const* argv, char* const* envp, const std::string& dir,
                                     const winsize* terminal);
};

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

Tree::~Tree() {
  Release();
  CloseFd(report_);
}

std::optional<Exit> Tree::TakeExit() {
  if (exit_) return exit_;
  int st = 0;
  ssize_t n;
  do {
    n = ::read(report_, &st, sizeof st);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof st) {
    Exit e;
    if (WIFEXITED(st)) {
      e.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      e.sig = WTERMSIG(st);
      e.core = WCOREDUMP(st);
    } else {
      e.code = 1;
    }
    exit_ = e;
  } else if (n >= 0) {
    // The keeper went without a word: someone killed it, and its tree with
    // it as far as it got.
    exit_ = Exit{.sig = SIGKILL};
  }
  return exit_;
}

void Tree::Signal(int sig) {
  if (sig <= 0 || sig > 255) return;
  base::MutexLock lock(mu_);
  if (control_ < 0) return;
  auto b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(control_, &b, 1);
}

void Tree::Release() {
  int control;
  {
    base::MutexLock lock(mu_);
    control = std::exchange(control_, -1);
  }
  if (control >= 0) {
    unsigned char zero = 0;
    [[maybe_unused]] auto n = ::write(control, &zero, 1);
    ::close(control);
  }
  if (keeperFd_ >= 0) {
    pollfd p{keeperFd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, kKeeperWaitMillis);
    } while (r < 0 && errno == EINTR);
    siginfo_t info{};
    if (r > 0 && ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(keeperFd_), &info, WEXITED) == 0) {
      CloseFd(keeperFd_);
    } else {
      base::MutexLock lock(lateMu);
      lateKeepers().push_back(std::exchange(keeperFd_, -1));
    }
  }
  reapLate();
}

base::Result<Spawned> Starter::Start(char* const* argv, char* const* envp, const std::string& dir,
                                     const winsize* terminal) {
  int execErr[2] = {-1, -1}, control[2] = {-1, -1}, report[2] = {-1, -1};
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int master = -1, slave = -1;
  auto cleanup = [&] {
    for (int* p : {in, out, err, execErr, control, report}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    CloseFd(master);
    CloseFd(slave);
  };
  // execErr reports the command's exec failure (closed on success);
  // control and report connect the program and the keeper.
  for (int* p : {execErr, control, report}) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      cleanup();
      return base::FromErrno(e, "pipe");
    }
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
  pid_t keeper = ::fork();
  if (keeper < 0) {
    int e = errno;
    cleanup();
    return base::FromErrno(e, "fork");
  }
  if (keeper == 0) {
    // In a session of its own, so that nothing meant for the program's
    // terminal or group reaches it.
    ::setsid();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    pid_t cmd = ::fork();
    if (cmd < 0) {
      int e = errno;
      writeAll(execErr[1], &e, sizeof e);
      ::_exit(127);
    }
    if (cmd == 0) {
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
      // The command gets its three streams and nothing else of the
      // program's; the exec failure's pipe stays usable until the exec.
      proc::CloseInheritedFrom(3);
      ExecChild(dir, argv, envp, execErr[1]);
    }
    writeAll(report[1], &cmd, sizeof cmd);
    closeAllBut(control[0], report[1]);
    keep(cmd, control[0], report[1]);
  }
  CloseFd(execErr[1]);
  CloseFd(control[0]);
  CloseFd(report[1]);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(slave);
  // The keeper closes its copy once it has told the command's id.
  int childErr = ReadExecError(execErr[0]);
  pid_t cmd = -1;
  ssize_t n;
  do {
    n = ::read(report[0], &cmd, sizeof cmd);
  } while (n < 0 && errno == EINTR);
  int keeperFd = childErr == 0 && n == sizeof cmd ? static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0)) : -1;
  if (keeperFd < 0) {
    int e = childErr != 0 ? childErr : n != sizeof cmd ? ECHILD : errno;
    // Released at once: the keeper reaps what there is and exits.
    CloseFd(control[1]);
    ::waitpid(keeper, nullptr, 0);
    cleanup();
    return childErr != 0 ? base::FromErrno(e) : base::FromErrno(e, "start");
  }
  std::shared_ptr<Tree> tree(new Tree);
  tree->pid_ = cmd;
  tree->keeperFd_ = keeperFd;
  tree->report_ = std::exchange(report[0], -1);
  ::fcntl(tree->report_, F_SETFL, ::fcntl(tree->report_, F_GETFL) | O_NONBLOCK);
  ::fcntl(control[1], F_SETFL, ::fcntl(control[1], F_GETFL) | O_NONBLOCK);
  {
    base::MutexLock lock(tree->mu_);
    tree->control_ = std::exchange(control[1], -1);
  }
  Spawned sp;
  sp.tree = std::move(tree);
  if (master >= 0) {
    sp.pty = true;
    sp.out = std::exchange(master, -1);
    sp.in = ::fcntl(sp.out, F_DUPFD_CLOEXEC, 0);
  } else {
    sp.in = std::exchange(in[1], -1);
    sp.out = std::exchange(out[0], -1);
    sp.err = std::exchange(err[0], -1);
  }
  cleanup();
  return sp;
}

base::Result<Spawned> Spawn(char* const* argv, char* const* envp, const std::string& dir, const winsize* terminal) {
  return Starter::Start(argv, envp, dir, terminal);
}

}  // namespace zelk::sshd::internal
