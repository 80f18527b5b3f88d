#include "cmd/zelk/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace zelk::cmd {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void Stopper::Set(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
}

void Stopper::Stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void Stopper::Detach() {
  detached_.store(true);
  Stop();
}

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext::SignalContext(const base::Context& parent, Stopper& stopper, bool keep) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = std::make_shared<base::Canceler>(std::move(cancel));
  stopper.Set([c = cancel_] { c->Cancel(); });

  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigFd_ < 0) {
    err_ = base::FromErrno(errno, "watch interrupt and terminate: signalfd");
    return;
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    err_ = base::FromErrno(errno, "watch interrupt and terminate: wake pipe");
    return;
  }
  auto reg = std::make_shared<base::DoneRegistration>();
  int wakeFd = wake_[1];
  *reg = ctx_.OnDone([wakeFd] {
    char b = 1;
    (void)!::write(wakeFd, &b, 1);
  });
  task_ = std::jthread([this, reg, &stopper, keep] {
    pollfd fds[2] = {{sigFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!ctx_.Done()) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      signalfd_siginfo info;
      if (::read(sigFd_, &info, sizeof info) != sizeof info) continue;
      if (keep && info.ssi_signo == SIGTERM) stopper.MarkDetached();
      cancel_->Cancel();
      return;
    }
  });
}

SignalContext::~SignalContext() {
  cancel_->Cancel();
  if (task_.joinable()) task_.join();
  for (int fd : {sigFd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  // The signals stay blocked: one arriving while the process winds down
  // stays pending and goes away with it instead of killing it.
}

}  // namespace zelk::cmd
