#include "cmd/zelk/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "loop/loop.h"
#include "tui/terminal.h"

namespace zelk::cmd {

namespace {

// The line the stop limit writes, made when it is set: the handler may
// only copy bytes out.
char stopLine[128];
std::size_t stopLineLen = 0;

// Runs on whichever thread the kernel picks once the limit has passed; only
// calls that are safe in a signal handler. The line is written only when
// standard error can take it now: a reader that stalls must not hold the
// exit.
void OnStopLimit(int) {
  // A terminal UI still holding the terminal gives it back first, so the
  // line below lands on a usable terminal.
  tui::RestoreNow();
  pollfd p{2, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
    ssize_t n = ::write(2, stopLine, stopLineLen);
    (void)n;
  }
  ::_exit(1);
}

// Sets (or with a zero limit lifts) the process's stop limit.
void SetStopLimit(std::chrono::steady_clock::duration limit) {
  itimerval t{};
  if (limit > limit.zero()) {
    auto us = std::chrono::ceil<std::chrono::microseconds>(limit).count();
    t.it_value.tv_sec = static_cast<time_t>(us / 1000000);
    t.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
    std::string line = fmt::format("zelk: still stopping {} after the signal; exiting now\n",
                                   base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
    stopLineLen = std::min(line.size(), sizeof stopLine);
    std::memcpy(stopLine, line.data(), stopLineLen);
    struct sigaction sa {};
    sa.sa_handler = OnStopLimit;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
  }
  ::setitimer(ITIMER_REAL, &t, nullptr);
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

// The watch lives on one strand of the loop; the descriptor is only touched
// there. `mu` guards `stopper`, which the SignalContext's owner may destroy
// once the watch has been ended.
struct SignalContext::Watch : std::enable_shared_from_this<SignalContext::Watch> {
  Watch(loop::Executor ex, int fd) : strand(std::move(ex)), sd(strand, fd) {}

  void Arm() {
    sd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                  [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
  }

  void OnReadable(const boost::system::error_code& ec) {
    if (ec) return;  // ended
    signalfd_siginfo info;
    ssize_t n = ::read(sd.native_handle(), &info, sizeof info);
    if (n != sizeof info) {
      // Another watch took it, or a spurious wake-up: keep waiting.
      Arm();
      return;
    }
    {
      base::MutexLock lock(mu);
      if (!stopper) return;
      if (keep && (info.ssi_signo == SIGTERM || info.ssi_signo == SIGHUP)) stopper->MarkDetached();
      stopper = nullptr;
    }
    // The first signal decides; the watch is not armed again, so later ones
    // stay pending. Cancelling runs callbacks: never under the lock.
    SetStopLimit(stopLimit);
    cancel->Cancel();
    Close();
  }

  // On the strand: ends the wait and releases the descriptor.
  void Close() {
    boost::system::error_code ignored;
    sd.close(ignored);
  }

  void End() {
    {
      base::MutexLock lock(mu);
      stopper = nullptr;
    }
    boost::asio::post(strand, [self = shared_from_this()] { self->Close(); });
  }

  loop::Executor strand;
  boost::asio::posix::stream_descriptor sd;
  base::Mutex mu;
  Stopper* stopper ZELK_GUARDED_BY(mu) = nullptr;
  bool keep = false;
  std::chrono::steady_clock::duration stopLimit{};
  std::shared_ptr<base::Canceler> cancel;
  base::DoneRegistration onDone;
};

void Stopper::Set(std::function<void()> cancel) {
  base::MutexLock lock(mu_);
  cancel_ = std::move(cancel);
}

void Stopper::Stop() {
  std::function<void()> cancel;
  {
    base::MutexLock lock(mu_);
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

void AllowStopSignals() {
  sigset_t set = StopSignals();
  // Drop any already pending, so that unblocking does not deliver a signal
  // meant for an earlier run.
  timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalContext::SignalContext(const base::Context& parent, Stopper& stopper, bool keep,
                             std::chrono::steady_clock::duration stopLimit) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = std::make_shared<base::Canceler>(std::move(cancel));
  stopper.Set([c = cancel_] { c->Cancel(); });

  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    err_ = base::FromErrno(errno, "watch interrupt, terminate and hang-up: signalfd");
    return;
  }
  watch_ = std::make_shared<Watch>(loop::NewStrand(), fd);
  {
    base::MutexLock lock(watch_->mu);
    watch_->stopper = &stopper;
  }
  watch_->keep = keep;
  watch_->stopLimit = stopLimit;
  watch_->cancel = cancel_;
  // A run that ends by itself stops listening: a signal after that must not
  // mark it detached.
  std::weak_ptr<Watch> weak = watch_;
  watch_->onDone = ctx_.OnDone([weak] {
    if (auto w = weak.lock()) w->End();
  });
  boost::asio::post(watch_->strand, [w = watch_] { w->Arm(); });
}

SignalContext::~SignalContext() {
  if (watch_) {
    watch_->End();
    // Unregistered here, not by the watch: the callback may be running.
    watch_->onDone = base::DoneRegistration();
    // The run has stopped: what follows (the loop's shutdown) has limits
    // of its own.
    SetStopLimit(std::chrono::steady_clock::duration::zero());
  }
  cancel_->Cancel();
}

}  // namespace zelk::cmd
