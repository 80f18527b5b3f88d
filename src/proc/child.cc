#include "proc/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include <fmt/format.h>

#include "base/result.h"
#include "loop/wait.h"

extern char** environ;

namespace zelk::proc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kOutputGrace = 2s;
// Where the child finds the program it runs from a descriptor.
constexpr int kExecFd = 3;

// Kills the child's process group. Called only while the child is not yet
// reaped, so the group's id is still the child's and cannot name another.
void killGroup(pid_t pid) { (void)::kill(-pid, SIGKILL); }

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1;  // read end of standard output
};

// What the child does between fork and exec, all prepared before the fork:
// after a fork of a threaded process only system calls are safe, so nothing
// here allocates or takes a lock.
struct Setup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int out;     // the write end of standard output
  int execFd;  // -1: none
  int report;  // where the exec's failure goes (its errno)
  pid_t parent;
  bool ownGroup;
  bool dieWithParent;
  rlim_t cpuSeconds;  // 0: none
};

// Between the fork and the exec the child makes system calls directly:
// after a fork of a threaded process only those are safe, and a wrapper
// that something interposes (a sanitizer's) might wait for a lock another
// thread held at the fork. Each returns -1 and sets errno on failure.
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(number, a, b, c, d); }

// The kernel's form of a signal action: the handler comes first, and all
// zeros is the default with nothing masked.
struct KernelAction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};
constexpr long kKernelSigsetSize = 8;

// Makes `to` a copy of `from` that the exec keeps. Onto itself the copy
// changes nothing, so the close-on-exec flag is cleared by hand.
int keep(int from, int to) {
  if (from == to) return sys(SYS_fcntl, to, F_SETFD, 0) < 0 ? -1 : 0;
  return sys(SYS_dup3, from, to, 0) < 0 ? -1 : 0;
}

int devNullAt(int to, int flags) {
  long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), flags);
  if (fd < 0) return -1;
  if (fd == to) return 0;
  long rc = sys(SYS_dup3, fd, to, 0);
  sys(SYS_close, fd);
  return rc < 0 ? -1 : 0;
}

[[noreturn]] void endChild(int status) {
  for (;;) sys(SYS_exit_group, status);
}

[[noreturn]] void failChild(int report) {
  int code = errno;
  (void)sys(SYS_write, report, reinterpret_cast<long>(&code), sizeof code);
  endChild(127);
}

[[noreturn]] void startChild(const Setup& s) {
  if (s.dieWithParent) {
    if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(s.report);
    // The starter died before the request was made: nothing would end us.
    if (sys(SYS_getppid) != s.parent) endChild(127);
  }
  if (s.ownGroup && sys(SYS_setpgid, 0, 0) != 0) failChild(s.report);
  if (s.cpuSeconds > 0) {
    struct rlimit limit = {s.cpuSeconds, s.cpuSeconds};
    if (sys(SYS_prlimit64, 0, RLIMIT_CPU, reinterpret_cast<long>(&limit), 0) != 0) failChild(s.report);
  }
  // In this order: each step's target is above the descriptors the earlier
  // steps still read.
  if (keep(s.out, 1) != 0 || devNullAt(0, O_RDONLY) != 0 || devNullAt(2, O_WRONLY) != 0) failChild(s.report);
  // Kept open across the exec, so the interpreter of a script can still
  // open /proc/self/fd/3.
  if (s.execFd >= 0 && keep(s.execFd, kExecFd) != 0) failChild(s.report);
  // Nothing else of this process goes across the exec, whatever lacks the
  // close-on-exec flag (the report pipe keeps its flag, and so works until
  // the exec).
  const long first = s.execFd >= 0 ? kExecFd + 1 : 3;
  if (sys(SYS_close_range, first, static_cast<long>(~0U), CLOSE_RANGE_CLOEXEC) != 0) failChild(s.report);
  // A handler of this process must not run in the child, nor its ignored
  // signals stay ignored there; the mask (everything, since the fork) opens
  // last.
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelAction old{};
    if (sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kKernelSigsetSize) != 0) continue;
    bool reset = old.handler != reinterpret_cast<void*>(SIG_DFL);
    if (old.handler == reinterpret_cast<void*>(SIG_IGN)) {
      reset = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT || sig == SIGCHLD;
    }
    KernelAction dfl{};
    if (reset) (void)sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kKernelSigsetSize);
  }
  unsigned long none = 0;
  (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kKernelSigsetSize);
  (void)sys(SYS_execve, reinterpret_cast<long>(s.program), reinterpret_cast<long>(s.argv),
            reinterpret_cast<long>(s.envp));
  failChild(s.report);
}

// A descriptor of `fd`'s file at 4 or above (close-on-exec), so that the
// child's dup2 onto 0 to 3 never lands on it; `fd` is closed.
int above3(int fd) {
  if (fd > 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
  ::close(fd);
  return moved;
}

// Starts `path` with `args` and `env`, standard input and error on
// /dev/null, standard output into a pipe. Never through a shell: the path is
// run as it is.
base::Result<Child> spawn(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const Options& options) {
  // Descriptors 0 to 2 are the child's standard streams.
  if (options.execFd >= 0 && options.execFd < 3) {
    return base::Errorf("start {}: descriptor {} cannot be the program", path, options.execFd);
  }
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = env;
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = options.execFd >= 0 ? fmt::format("/proc/self/fd/{}", kExecFd) : path;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::FromErrno(errno, "pipe");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::FromErrno(code, "pipe");
  }
  report[1] = above3(report[1]);
  Setup setup{};
  setup.program = program.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.out = fds[1];
  setup.execFd = options.execFd;
  setup.report = report[1];
  setup.parent = ::getpid();
  setup.ownGroup = options.ownGroup;
  setup.dieWithParent = options.dieWithParent;
  setup.cpuSeconds = static_cast<rlim_t>(std::max<std::chrono::seconds::rep>(options.cpuLimit.count(), 0));
  // Every signal stays blocked from the fork until the child has put its
  // handlers back to their defaults.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = report[1] < 0 ? -1 : ::fork();
  if (pid == 0) startChild(setup);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fds[1]);
  if (report[1] >= 0) ::close(report[1]);
  if (pid < 0) {
    ::close(fds[0]);
    ::close(report[0]);
    return base::FromErrno(forkErr, "start " + path);
  }
  // The report's end closes at the exec; anything read before it is why
  // the exec failed.
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return base::FromErrno(code, "start " + path);
  }
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return base::FromErrno(err, "pidfd_open");
  }
  return Child{pid, pidfd, fds[0]};
}

// The exit status of an ended child, reaping it; -1 when it was killed by a
// signal or the status cannot be had.
int reap(int pidfd) {
  siginfo_t si{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG) == 0 &&
      si.si_pid != 0 && si.si_code == CLD_EXITED) {
    return si.si_status;
  }
  return -1;
}

loop::Task<int> readable(asio::posix::stream_descriptor& sd) {
  auto [ec] = co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec ? 1 : 0;
}

// Reads until the end of output (0) or a read error (1), handing each chunk
// to `sink`; a cancelled wait leaves no byte unaccounted for.
loop::Task<int> drain(asio::posix::stream_descriptor& sd, std::function<void(std::string_view)>& sink) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) sink(std::string_view(buf.data(), n));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return 1;
  }
}

// Runs one child to its end: output to `sink` while it runs and up to 2 s
// after it exits; killed when `ctx` ends (`limit` is the run's own context).
}  // namespace

loop::Task<Exit> RunChild(base::Context caller, base::Context limit, std::string path, std::vector<std::string> args,
                          std::vector<std::string> env, std::function<void()> started,
                          std::function<void(std::string_view)> sink, Options options) {
  using namespace asio::experimental::awaitable_operators;
  Exit ex;
  auto child = spawn(path, args, env, options);
  if (!child.ok()) {
    ex.startError = child.error();
    co_return ex;
  }
  ex.started = true;
  auto exec = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pid(exec, child->pidfd);
  asio::posix::stream_descriptor out(exec, child->out);
  if (started) started();

  const std::vector<std::stop_token> stop{limit.StopToken()};
  bool exited = false, outputEnded = false;
  auto first = co_await (drain(out, sink) || readable(pid) || loop::WaitAny(stop));
  if (first.index() == 0) {
    outputEnded = true;
    auto second = co_await (readable(pid) || loop::WaitAny(stop));
    exited = second.index() == 0;
  } else {
    exited = first.index() == 1;
  }
  if (exited && !outputEnded) {
    // A grandchild may hold the output open: in the child's own group it
    // ends now; elsewhere it gets a short grace, then the exit status stands
    // without it.
    if (options.ownGroup) killGroup(child->pid);
    auto grace =
        co_await (drain(out, sink) || loop::WaitAny(stop, loop::Now(options.clock) + kOutputGrace, options.clock));
    if (grace.index() == 1 && std::get<1>(grace) == 0) exited = false;  // the limit came first
  }
  if (!exited) {
    if (options.ownGroup) killGroup(child->pid);
    pidfdSignal(child->pidfd, SIGKILL);
    co_await readable(pid);
    if (caller.Done()) {
      ex.canceled = true;
    } else {
      ex.timedOut = true;
    }
  }
  // What the child left running in its group ends with the run.
  if (options.ownGroup) killGroup(child->pid);
  ex.code = reap(child->pidfd);
  co_return ex;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  return env;
}

}  // namespace zelk::proc
