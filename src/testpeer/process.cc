#include "testpeer/process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/mutex.h"

extern char** environ;

namespace zelk::testpeer {

namespace {

// Fills the pipe whose write end is `w`; the end stays blocking. The bytes
// written.
size_t FillPipe(int w) {
  int flags = ::fcntl(w, F_GETFL);
  ::fcntl(w, F_SETFL, flags | O_NONBLOCK);
  char block[4096] = {};
  size_t n = 0;
  for (ssize_t k; (k = ::write(w, block, sizeof block)) > 0;) n += static_cast<size_t>(k);
  ::fcntl(w, F_SETFL, flags);
  return n;
}

// Reads and drops `n` bytes of `fd`.
void Skip(int fd, size_t n) {
  char buf[4096];
  while (n > 0) {
    ssize_t k = ::read(fd, buf, std::min(n, sizeof buf));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    n -= static_cast<size_t>(k);
  }
}

}  // namespace

base::Result<std::unique_ptr<ZelkProcess>> ZelkProcess::Start(const std::string& binary,
                                                              const std::vector<std::string>& args,
                                                              const std::vector<std::string>& env, Unread unread,
                                                              Outputs outputs) {
  // A process that exited before its input was written must make that write
  // fail, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) return base::FromErrno(errno, "zelk process: pipe");
  if (outputs == Outputs::kTerminal) {
    // The test reads the terminal's master side as the process's output.
    int master, slave;
    struct termios raw;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return base::FromErrno(errno, "zelk process: pty");
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    outPipe[0] = master;
    outPipe[1] = slave;
  } else if (::pipe2(outPipe, O_CLOEXEC)) {
    return base::FromErrno(errno, "zelk process: pipe");
  }
  std::unique_ptr<ZelkProcess> p(new ZelkProcess());
  p->unread_ = unread;
  if (unread == Unread::kStdout) p->junk_ = FillPipe(outPipe[1]);
  if (unread == Unread::kStderr) p->junk_ = FillPipe(errPipe[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outputs == Outputs::kPipes ? errPipe[1] : outPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  // The test's own blocked signals must not leak into the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argStore{binary};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A variable given replaces the inherited one: with both in the block the
  // child would read whichever its lookup meets first.
  std::vector<std::string> given{"ZELK_TEST_LOOPBACK_ONLY=1"};
  given.insert(given.end(), env.begin(), env.end());
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string_view name = nameOf(*e);
    bool replaced = false;
    for (const auto& g : given) replaced = replaced || nameOf(g) == name;
    if (!replaced) envStore.emplace_back(*e);
  }
  envStore.insert(envStore.end(), given.begin(), given.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&p->pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  p->in_ = inPipe[1];
  p->out_ = outPipe[0];
  p->err_ = errPipe[0];
  if (rc != 0) {
    p->pid_ = -1;
    return base::FromErrno(rc, "zelk process: spawn " + binary);
  }
  {
    // The stream nobody reads counts as read to its end, until it is read.
    // Set before either reader starts.
    base::MutexLock lock(p->mu_);
    p->outDone_ = unread == Unread::kStdout;
    p->errDone_ = unread == Unread::kStderr;
  }
  if (unread != Unread::kStdout) p->outReader_ = std::jthread([raw = p.get()] { raw->ReadStdout(); });
  if (unread != Unread::kStderr) p->errReader_ = std::jthread([raw = p.get()] { raw->ReadStderr(); });
  return p;
}

void ZelkProcess::ReadUnread() {
  base::MutexLock lock(mu_);
  if (unread_ == Unread::kStdout && out_ >= 0 && !outReader_.joinable()) {
    outDone_ = false;
    outReader_ = std::jthread([this] {
      Skip(out_, junk_);
      ReadStdout();
    });
  }
  if (unread_ == Unread::kStderr && err_ >= 0 && !errReader_.joinable()) {
    errDone_ = false;
    errReader_ = std::jthread([this] {
      Skip(err_, junk_);
      ReadStderr();
    });
  }
}

void ZelkProcess::CloseUnread() {
  base::MutexLock lock(mu_);
  int& fd = unread_ == Unread::kStdout ? out_ : err_;
  bool reading = unread_ == Unread::kStdout ? outReader_.joinable() : errReader_.joinable();
  if (unread_ == Unread::kNone || reading || fd < 0) return;
  ::close(fd);
  fd = -1;
}

ZelkProcess::~ZelkProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGTERM);
    if (!Wait(std::chrono::seconds(5)).ok() && !reaped_) {
      ::kill(-pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
    }
  }
  // Anything the group left behind goes too.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  {
    base::MutexLock lock(mu_);
    ending_ = true;
    slowWake_.NotifyAll();
  }
  CloseInput();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  for (int fd : {out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ZelkProcess::SetSink(std::function<void(const signal::Message&)> sink) {
  // Under the lock, so the reader cannot hand a newer line over first.
  base::MutexLock lock(mu_);
  for (const auto& line : sink ? lines_ : std::vector<std::string>{}) {
    auto m = signal::Parse(line);
    if (m.ok()) sink(*m);
  }
  sink_ = std::move(sink);
}

void ZelkProcess::Attach(PagePeer* peer) {
  SetSink([peer](const signal::Message& m) { (void)peer->Deliver(m); });
}

SendFunc ZelkProcess::Sender() {
  return [this](const signal::Message& m) { WriteInput(signal::Encode(m) + "\n"); };
}

void ZelkProcess::WriteInput(std::string_view text) {
  base::MutexLock lock(writeMu_);
  if (in_ < 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void ZelkProcess::CloseInput() {
  base::MutexLock lock(writeMu_);
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void ZelkProcess::Kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

base::Result<int> ZelkProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return WIFEXITED(exitStatus_) ? WEXITSTATUS(exitStatus_) : -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exitStatus_ = status;
      {
        // What the process wrote before it ended is all read before its end
        // is reported (bounded, in case something it started keeps the pipe).
        base::MutexLock lock(mu_);
        const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!(errDone_ && outDone_) && std::chrono::steady_clock::now() < drained) doneCv_.WaitUntil(mu_, drained);
      }
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return base::Errorf("zelk process: died of signal {}", WTERMSIG(status));
    }
    if (std::chrono::steady_clock::now() > until) return base::Error::New("zelk process: still running");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ZelkProcess::Stderr() const {
  base::MutexLock lock(mu_);
  return stderr_;
}

size_t ZelkProcess::StderrSize() const {
  base::MutexLock lock(mu_);
  return stderr_.size();
}

void ZelkProcess::ReadSlowly(size_t bytes, std::chrono::milliseconds every) {
  base::MutexLock lock(mu_);
  slowBytes_ = bytes;
  slowEvery_ = every;
}

void ZelkProcess::PauseStdout() {
  base::MutexLock lock(mu_);
  paused_ = true;
}

void ZelkProcess::ResumeStdout(std::chrono::milliseconds after) {
  base::MutexLock lock(mu_);
  paused_ = false;
  resumeAt_ = std::chrono::steady_clock::now() + after;
  slowWake_.NotifyAll();
}

size_t ZelkProcess::StdoutBytes() const {
  base::MutexLock lock(mu_);
  return outBytes_;
}

std::vector<std::string> ZelkProcess::StdoutLines() const {
  base::MutexLock lock(mu_);
  return lines_;
}

void ZelkProcess::ReadStdout() {
  std::string buf;
  char chunk[8192];
  for (;;) {
    size_t want = sizeof chunk;
    std::chrono::steady_clock::time_point next{};
    {
      base::MutexLock lock(mu_);
      // A paused reader, and one that comes back later: the scenario's
      // pace, as below; the destructor ends it early.
      while (!ending_ && (paused_ || std::chrono::steady_clock::now() < resumeAt_)) {
        if (paused_) {
          slowWake_.Wait(mu_);
        } else {
          slowWake_.WaitUntil(mu_, resumeAt_);
        }
      }
      if (slowBytes_ > 0 && !ending_) {
        want = std::min(want, slowBytes_);
        next = std::chrono::steady_clock::now() + slowEvery_;
      }
    }
    ssize_t n = ::read(out_, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::MutexLock lock(mu_);
      outDone_ = true;
      doneCv_.NotifyAll();
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
    {
      base::MutexLock lock(mu_);
      outBytes_ += static_cast<size_t>(n);
      // The pace of a slow reader, not a wait for a condition: it ends early
      // only when the destructor runs.
      while (next != std::chrono::steady_clock::time_point{} && !ending_ && std::chrono::steady_clock::now() < next) {
        slowWake_.WaitUntil(mu_, next);
      }
    }
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // The sink runs under the lock, so lines reach it one at a time and in
      // order; it must not call back into this object.
      base::MutexLock lock(mu_);
      lines_.push_back(line);
      if (!sink_) continue;
      auto m = signal::Parse(line);
      if (m.ok()) sink_(*m);
    }
  }
}

void ZelkProcess::ReadStderr() {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    base::MutexLock lock(mu_);
    if (n <= 0) {
      errDone_ = true;
      doneCv_.NotifyAll();
      return;
    }
    stderr_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace zelk::testpeer
