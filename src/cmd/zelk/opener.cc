#include "cmd/zelk/opener.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/zelk/compute.h"
#include "loop/clock.h"
#include "loop/pool.h"
#include "proc/spawn.h"

extern char** environ;

namespace zelk::cmd {

namespace {

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

}  // namespace

base::Error OpenBrowser(const std::string& url, std::chrono::milliseconds wait,
                        const std::shared_ptr<loop::Clock>& clock) {
  std::string program = "xdg-open";
  if (const char* v = std::getenv("ZELK_OPEN_COMMAND"); v && *v) program = v;
  auto path = LookPath(program);
  if (!path.ok()) return base::Errorf("{}: {}", base::Quote(program), path.error());

  // The opener, and the browser it may start and leave running, get
  // nothing of zelk's but /dev/null: a listener they held would keep the
  // pairing port taken after zelk ends.
  proc::SpawnFiles files;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) files.Open(fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  // The program gets the signals zelk keeps blocked or ignored back.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<char*> argv{path->data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  int rc = proc::Spawn(&pid, *path, files, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::FromErrno(rc, "start " + *path);

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const loop::TimePoint deadline = loop::Now(clock) + wait;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (pidfd >= 0) ::close(pidfd);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return base::Error::New(ExitText(status));
    }
    const int left = loop::PollTimeout(deadline, clock);
    if (done < 0 || left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, left);
    } else {
      ::usleep(20000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // Still running: it is reaped whenever it ends, on the worker pool.
  if (!loop::DefaultPool().TryPost([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      })) {
    // No room to wait for it: the process leaves a zombie until zelk ends.
  }
  return {};
}

}  // namespace zelk::cmd
