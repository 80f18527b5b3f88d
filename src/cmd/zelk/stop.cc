#include "cmd/zelk/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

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

// The process's signal watching, kept until the process ends (never
// destroyed: a watch may still wait on the loop then).
struct Signals {
  base::Mutex mu;
  std::optional<loop::Executor> strand ZELK_GUARDED_BY(mu);
  // The watch of the last SignalContext made.
  std::shared_ptr<SignalContext::Watch> current ZELK_GUARDED_BY(mu);
  std::atomic<std::chrono::steady_clock::rep> drainLimit{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDrainLimit).count()};
};

Signals& signals() {
  static Signals* s = new Signals;
  return *s;
}

std::shared_ptr<SignalContext::Watch> CurrentWatch() {
  Signals& g = signals();
  base::MutexLock lock(g.mu);
  return g.current;
}

}  // namespace

// What the signals of one SignalContext act on. Every watch reads its
// signalfd on the one strand of the process's signals, so that a watch that
// takes over from another sees, in order, what the other read before it.
// `mu` guards the state the SignalContext's owner and the signals share:
// the run (`stopper`, which the owner may destroy once it has ended), the
// signals counted and the drain limit.
struct SignalContext::Watch : std::enable_shared_from_this<SignalContext::Watch> {
  Watch(loop::Executor ex, int fd) : strand(std::move(ex)), sd(strand, fd) {}

  // On the strand.
  void Arm() {
    sd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                  [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
  }

  // On the strand.
  void OnReadable(const boost::system::error_code& ec) {
    if (ec) return;  // closed: another watch took over
    signalfd_siginfo info;
    ssize_t n = ::read(sd.native_handle(), &info, sizeof info);
    // Short of a whole record (a spurious wake-up), nothing happened. A
    // signal read here after another watch took over is that one's.
    if (n == sizeof info) {
      std::shared_ptr<Watch> to = CurrentWatch();
      (to ? to : shared_from_this())->OnSignal(static_cast<int>(info.ssi_signo));
    }
    Arm();
  }

  // The first signal stops the run (or, when the run has ended, starts the
  // drain limit); any later one ends the process.
  void OnSignal(int signo) {
    bool stopRun = false;
    {
      base::MutexLock lock(mu);
      if (++signals > 1) {
        // The user asked twice: nothing more is waited for.
        tui::RestoreNow();
        ::_exit(interruptCode);
      }
      if (stopper) {
        if (keep && (signo == SIGTERM || signo == SIGHUP)) stopper->MarkDetached();
        stopper = nullptr;
        stopRun = true;
      } else if (ended) {
        unclaimed = signo;
      }
      StartDrainLocked();
    }
    if (!stopRun) return;
    SetStopLimit(stopLimit);
    // Cancelling runs callbacks: never under the lock.
    cancel->Cancel();
  }

  // The run ended (its context is done): a signal no longer changes it.
  void RunEnded() {
    base::MutexLock lock(mu);
    stopper = nullptr;
  }

  // The run is over and its outputs are being written out: the
  // SignalContext is gone, or its owner writes them out first.
  void Ended() {
    base::MutexLock lock(mu);
    stopper = nullptr;
    ended = true;
    StartDrainLocked();
  }

  // The signal that came after the SignalContext was gone, taken once; 0
  // when none did.
  int TakeUnclaimed() {
    base::MutexLock lock(mu);
    return std::exchange(unclaimed, 0);
  }

  // On the strand: ends the wait and releases the descriptor.
  void Close() {
    boost::system::error_code ignored;
    sd.close(ignored);
  }

  // Once a signal came and the run is over, the drain has its limit.
  void StartDrainLocked() ZELK_REQUIRES(mu) {
    if (signals == 0 || !ended || drainTimer) return;
    drainTimer.emplace(base::WithTimeout(base::Context::Background(), drainLimit));
    // Runs at once, here, when the limit is zero; it takes no lock of ours.
    drainEnd = drainTimer->first.OnDone([c = drainCancel] { c->Cancel(); });
  }

  loop::Executor strand;
  boost::asio::posix::stream_descriptor sd;
  bool keep = false;
  int interruptCode = 0;
  std::chrono::steady_clock::duration stopLimit{};
  std::chrono::steady_clock::duration drainLimit{};
  std::shared_ptr<base::Canceler> cancel;
  base::DoneRegistration onDone;
  // Ends at the drain limit: what DrainContext gives while this watch is
  // the process's.
  base::Context drain;
  std::shared_ptr<base::Canceler> drainCancel;

  base::Mutex mu;
  Stopper* stopper ZELK_GUARDED_BY(mu) = nullptr;
  int signals ZELK_GUARDED_BY(mu) = 0;
  bool ended ZELK_GUARDED_BY(mu) = false;
  int unclaimed ZELK_GUARDED_BY(mu) = 0;
  std::optional<std::pair<base::Context, base::Canceler>> drainTimer ZELK_GUARDED_BY(mu);
  base::DoneRegistration drainEnd ZELK_GUARDED_BY(mu);
};

base::Context DrainContext() {
  std::shared_ptr<SignalContext::Watch> w = CurrentWatch();
  if (!w) {
    // A command that ended before its run began watched no signals: a watch
    // of its own, over at once, lets one bound the drain all the same (and
    // a second end the process, as having failed).
    Stopper none;
    SignalContext watch(base::Context::Background(), none, /*keep=*/false, {.interruptCode = 1});
    if (watch.Err()) return base::Context::Background();
    w = CurrentWatch();
  }
  w->Ended();
  return w->drain;
}

void SetDrainLimit(std::chrono::steady_clock::duration limit) { signals().drainLimit.store(limit.count()); }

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

SignalContext::SignalContext(const base::Context& parent, Stopper& stopper, bool keep, StopOptions options) {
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
  Signals& g = signals();
  loop::Executor strand;
  {
    base::MutexLock lock(g.mu);
    if (!g.strand) g.strand = loop::NewStrand();
    strand = *g.strand;
  }
  watch_ = std::make_shared<Watch>(strand, fd);
  {
    base::MutexLock lock(watch_->mu);
    watch_->stopper = &stopper;
  }
  watch_->keep = keep;
  watch_->interruptCode = options.interruptCode;
  watch_->stopLimit = options.stopLimit;
  watch_->drainLimit = std::chrono::steady_clock::duration(g.drainLimit.load());
  watch_->cancel = cancel_;
  auto [drain, drainCancel] = base::WithCancel(base::Context::Background());
  watch_->drain = drain;
  watch_->drainCancel = std::make_shared<base::Canceler>(std::move(drainCancel));
  // A run that ends by itself is no longer stopped by a signal: one after
  // that must not mark it detached.
  std::weak_ptr<Watch> weak = watch_;
  watch_->onDone = ctx_.OnDone([weak] {
    if (auto w = weak.lock()) w->RunEnded();
  });
  std::shared_ptr<Watch> before;
  {
    base::MutexLock lock(g.mu);
    before = std::exchange(g.current, watch_);
  }
  boost::asio::post(strand, [before, w = watch_] {
    // What the watch before read after its run had ended is this run's.
    if (before) {
      int unclaimed = before->TakeUnclaimed();
      before->Close();
      if (unclaimed != 0) w->OnSignal(unclaimed);
    }
    w->Arm();
  });
}

SignalContext::~SignalContext() {
  if (watch_) {
    watch_->Ended();
    // Unregistered here, not by the watch: the callback may be running.
    watch_->onDone = base::DoneRegistration();
    // The run has stopped: what follows (the outputs' drain, the loop's
    // shutdown) has limits of its own.
    SetStopLimit(std::chrono::steady_clock::duration::zero());
  }
  cancel_->Cancel();
}

}  // namespace zelk::cmd
