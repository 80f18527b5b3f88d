#include "proc/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "proc/spawn.h"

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

// Starts `path` with `args` and `env`, standard input and error on
// /dev/null, standard output into a pipe. Never through a shell: the path is
// run as it is.
base::Result<Child> spawn(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const Options& options) {
  // Descriptors 0 to 2 are the child's standard streams.
  if (options.execFd >= 0 && options.execFd < 3) {
    return base::Errorf("start {}: descriptor {} cannot be the program", path, options.execFd);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::FromErrno(errno, "pipe");
  SpawnFiles files;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  files.Open(0, "/dev/null", O_RDONLY);
  files.Dup(fds[1], 1);
  files.Open(2, "/dev/null", O_WRONLY);
  // Duplicated onto itself the descriptor loses its close-on-exec flag, so
  // the interpreter of a script can still open /proc/self/fd/3.
  if (options.execFd >= 0) files.Dup(options.execFd, kExecFd);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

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
  pid_t pid = -1;
  int rc = Spawn(&pid, program, files, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::FromErrno(rc, "start " + path);
  }
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int code = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return base::FromErrno(code, "pidfd_open");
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
    auto grace = co_await (drain(out, sink) || loop::WaitAny(stop, loop::Now(options.clock) + kOutputGrace, options.clock));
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
