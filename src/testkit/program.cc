/*
 * Runs a program to its end: builds its environment from this process's with `env` applied, then
 * forks and execs it with standard input on /dev/null and its output and error on pipes. It then
 * polls both pipes into res.out and res.err until each reaches its end or the deadline passes.
 * After the loop the child is killed only if the deadline passed, and it is then reaped; res.exit
 * is set only for a normal exit before the deadline.
 */
#include "testkit/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace zelk::testkit {

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env,
                         std::chrono::milliseconds deadline) {
  ProgramResult res;
  std::vector<std::string> envText;
  for (char** e = environ; e && *e; e++) {
    std::string kv = *e;
    // Any inherited variable that `env` names is dropped here, whether `env` sets or removes it.
    // The loop below adds back only those with a value, e.g. {HOME: nullopt, LANG: "C"} drops both
    // and adds only LANG=C.
    if (env.count(kv.substr(0, kv.find('='))) == 0) envText.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (v) envText.push_back(k + "=" + *v);
  }
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of argvText and envText, which must stay unchanged until
  // execve.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return res;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return res;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child inherits this process's signal mask across fork and execve, so the mask is emptied
    // first.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto until = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[16384];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (res.timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // Output closed; the exit follows at once (or the kill above).
  ::waitpid(pid, &status, 0);
  if (!res.timedOut && WIFEXITED(status)) res.exit = WEXITSTATUS(status);
  return res;
}

}  // namespace zelk::testkit
