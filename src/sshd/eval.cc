/*
 * Runs submitted code in one persistent REPL shared by all connections. EvalHost owns the REPL's
 * process tree, starts it on demand and restarts it after it exits. It also keeps a FIFO of
 * tickets so that only the front session's evaluation runs. Each EvalSession, driven from its
 * connection's ssh event loop, moves through Idle, Waiting, Writing and Collecting. It takes a
 * batch of input lines and queues for a ticket, then writes the batch to the REPL's stdin. It
 * forwards stdout and stderr through out_, and releases its turn after quiet_ passes with no
 * output. Reading pauses while congested_ reports the channel full, and a dead REPL is reaped and
 * reported.
 */
#include "sshd/eval.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sshd/spawn.h"

extern char** environ;

namespace zelk::sshd {
namespace {

constexpr size_t kChunk = 16 * 1024;
// Reap waits this long for the exit, then sends SIGKILL and waits the same again.
constexpr int kReapMillis = 2000;

std::string nameOf(int sig) {
  std::string name = internal::SignalName(sig);
  return name.empty() ? std::to_string(sig) : name;
}

// The signals that end the REPL's group; others are ignored, and "INT"
// never interrupts an evaluation.
int treeSignal(std::string_view name) {
  if (name == "HUP") return SIGHUP;
  if (name == "KILL") return SIGKILL;
  if (name == "QUIT") return SIGQUIT;
  if (name == "TERM") return SIGTERM;
  if (name == "ABRT") return SIGABRT;
  return 0;
}

// Starts `argv` in a new session on three pipes, all three non-blocking.
base::Result<std::shared_ptr<Repl>> start(const std::vector<std::string>& argv, const std::string& dir) {
  if (argv.empty()) return base::Error::New("no program");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child inherits this process's environment through environ.
  auto sp = internal::Spawn(args.data(), environ, dir, nullptr);
  if (!sp.ok()) return sp.error();
  auto r = std::make_shared<Repl>();
  r->tree = std::move(sp->tree);
  r->in = sp->in;
  r->out = sp->out;
  r->err = sp->err;
  // Non-blocking pipes make pump and the stdin writes return EAGAIN instead of stalling the event
  // loop.
  for (int fd : {r->in, r->out, r->err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return r;
}

// Whether the REPL's end is known without waiting.
bool exited(const Repl& r) {
  // A zero-timeout poll: the exit descriptor is readable once the tree has ended.
  pollfd p{r.tree->exitFd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

Repl::~Repl() {
  internal::CloseFd(in);
  internal::CloseFd(out);
  internal::CloseFd(err);
}

// A quiet time of zero or less falls back to kDefaultQuiet.
EvalHost::EvalHost(std::vector<std::string> argv, std::chrono::nanoseconds quiet, std::string dir,
                   std::shared_ptr<loop::Clock> clock)
    : argv_(std::move(argv)),
      quiet_(quiet > std::chrono::nanoseconds::zero() ? quiet : kDefaultQuiet),
      dir_(std::move(dir)),
      clock_(std::move(clock)) {}

// Close kills any live REPL first. The REPL is then taken out under the lock and its tree released
// outside it.
EvalHost::~EvalHost() {
  Close();
  std::shared_ptr<Repl> r;
  {
    base::MutexLock lock(mu_);
    r = std::move(repl_);
  }
  if (r) r->tree->Release();
}

uint64_t EvalHost::Enqueue(int wake) {
  base::MutexLock lock(mu_);
  uint64_t t = next_++;
  line_.push_back({t, wake});
  return t;
}

// Only the front ticket may run, so evaluations are served strictly in queue order.
bool EvalHost::TryAcquire(uint64_t ticket) {
  base::MutexLock lock(mu_);
  return !line_.empty() && line_.front().ticket == ticket;
}

// Removing a ticket that is not at the front wakes nobody. A failed eventfd write is ignored.
void EvalHost::Release(uint64_t ticket) {
  base::MutexLock lock(mu_);
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (it->ticket != ticket) continue;
    bool first = it == line_.begin();
    line_.erase(it);
    // The next in line waits in its own connection's poll: wake it.
    if (first && !line_.empty() && line_.front().wake >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(line_.front().wake, &one, sizeof one);
    }
    return;
  }
}

// A live REPL is reused. Otherwise the old one is reaped, which can block for up to twice
// kReapMillis, and a new one is started outside the lock.
base::Result<std::shared_ptr<Repl>> EvalHost::Ready() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::Error::New("the server is shutting down");
    if (repl_ && !reaped(*repl_) && !exited(*repl_)) return repl_;
  }
  // An exited REPL is reaped before its successor starts.
  std::shared_ptr<Repl> old;
  {
    base::MutexLock lock(mu_);
    old = repl_;
  }
  // Reap looks at the flag under the lock; one already reaped returns at once.
  if (old) Reap(*old);
  auto r = start(argv_, dir_);
  if (!r.ok()) return base::Errorf("cannot start {}: {}", argv_.empty() ? "" : argv_[0], r.error().Text());
  base::MutexLock lock(mu_);
  repl_ = *r;
  // Close may have run while start was outside the lock, so the new tree is killed and refused.
  if (closed_) {
    repl_->tree->Signal(SIGKILL);
    return base::Error::New("the server is shutting down");
  }
  return repl_;
}

// A REPL whose exit cannot be taken counts as code 1. A signal death records the signal's name,
// and otherwise the exit code is kept. The reaped flag is set only after TakeExit.
void EvalHost::Reap(Repl& r) {
  {
    base::MutexLock lock(mu_);
    if (reaped(r)) return;
  }
  pollfd p{r.tree->exitFd(), POLLIN, 0};
  if (::poll(&p, 1, kReapMillis) <= 0) {
    r.tree->Signal(SIGKILL);
    (void)::poll(&p, 1, kReapMillis);
  }
  auto end = r.tree->TakeExit();
  // What it left behind goes with it.
  r.tree->Release();
  base::MutexLock lock(mu_);
  reaped(r) = true;
  if (!end) {
    r.code = 1;
  } else if (end->sig != 0) {
    r.signal = nameOf(end->sig);
  } else {
    r.code = end->code;
  }
}

// After this, Ready refuses to start or return a REPL.
void EvalHost::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  if (repl_ && !reaped(*repl_)) repl_->tree->Signal(SIGKILL);
}

void EvalHost::Kill(int sig) {
  base::MutexLock lock(mu_);
  if (repl_ && !reaped(*repl_)) repl_->tree->Signal(sig);
}

// If eventfd fails, wake_ is -1. Release then writes nothing for this session, and Waiting does
// not watch it.
EvalSession::EvalSession(EvalHost& host, ssh_event ev, Output out, Congested congested)
    : host_(host),
      ev_(ev),
      out_(std::move(out)),
      congested_(std::move(congested)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EvalSession::~EvalSession() {
  release();
  if (wake_ >= 0) ::close(wake_);
}

// Draining the counter stops the level-triggered poll from firing again; the loop waking up is all
// that matters.
int EvalSession::onWake(socket_t fd, int, void*) {
  uint64_t n;
  [[maybe_unused]] auto r = ::read(fd, &n, sizeof n);
  return 0;
}

// Takes up to and including the last line feed within the first kMaxBatch bytes. With "a\nb\nc"
// and no EOF, this gives "a\nb\n" and leaves "c". A run of kMaxBatch bytes with no feed is cut at
// kMaxBatch, and at EOF the remainder goes whole.
std::string EvalSession::TakeBatch(std::string& input, bool inputEOF) {
  size_t nl = input.rfind('\n', std::min(input.size(), kMaxBatch) - (input.empty() ? 0 : 1));
  std::string batch;
  if (!input.empty() && nl != std::string::npos) {
    batch = input.substr(0, nl + 1);
    input.erase(0, nl + 1);
  } else if (input.size() >= kMaxBatch) {
    batch = input.substr(0, kMaxBatch);
    input.erase(0, kMaxBatch);
  } else if (inputEOF && !input.empty()) {
    batch = std::move(input);
    input.clear();
  }
  return batch;
}

int EvalSession::WakeMillis() const {
  // Only Collecting has a deadline; -1 means no timeout is needed.
  if (state_ != State::Collecting) return -1;
  return loop::PollTimeout(deadline_, host_.clock());
}

int EvalSession::onOut(socket_t fd, int, void* ud) {
  auto* s = static_cast<EvalSession*>(ud);
  // repl_ is null outside an evaluation, so a late callback is ignored.
  if (s->repl_ && fd == s->repl_->out) s->pump(fd, false);
  if (s->repl_ && fd == s->repl_->err) s->pump(fd, true);
  return 0;
}

void EvalSession::pump(int fd, bool toStderr) {
  bool& eof = toStderr ? repl_->errEOF : repl_->outEOF;
  // Left in the pipe until the channel takes more; Step stops watching.
  if (eof || congested_()) return;
  char buf[kChunk];
  ssize_t n;
  do {
    // One read per call, so a busy REPL cannot starve the loop.
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    out_(toStderr, buf, static_cast<size_t>(n));
    // Each chunk of output restarts the quiet period.
    deadline_ = loop::Now(host_.clock()) + host_.quiet();
    return;
  }
  if (n < 0 && errno == EAGAIN) return;
  // Zero bytes or a read error other than EAGAIN marks that stream ended for good.
  eof = true;
}

void EvalSession::watch() {
  if (watching_ || !repl_) return;
  watching_ = true;
  // Only streams not yet at EOF are registered; the flag keeps repeated calls from registering
  // twice.
  if (!repl_->outEOF) ssh_event_add_fd(ev_, repl_->out, POLLIN, &EvalSession::onOut, this);
  if (!repl_->errEOF) ssh_event_add_fd(ev_, repl_->err, POLLIN, &EvalSession::onOut, this);
}

void EvalSession::pauseOutput() {
  if (!repl_ || !watching_) return;
  ssh_event_remove_fd(ev_, repl_->out);
  ssh_event_remove_fd(ev_, repl_->err);
  watching_ = false;
}

// Also drops the POLLOUT watch on stdin that Writing adds after a partial write.
void EvalSession::unwatch() {
  if (!repl_) return;
  pauseOutput();
  if (watchingIn_) {
    ssh_event_remove_fd(ev_, repl_->in);
    watchingIn_ = false;
  }
}

// A session without a ticket has nothing to release. Otherwise every registration is removed and
// the REPL reference dropped; the REPL stays with the host. Giving up the ticket wakes the next
// session.
void EvalSession::release() {
  if (ticket_ == 0) return;
  if (watchingWake_) {
    ssh_event_remove_fd(ev_, wake_);
    watchingWake_ = false;
  }
  unwatch();
  repl_.reset();
  host_.Release(ticket_);
  ticket_ = 0;
  state_ = State::Idle;
}

// Reaping can block for up to twice kReapMillis. The session then ends with 1 and a message
// telling the client that the next session starts a new REPL.
EvalSession::Outcome EvalSession::dead() {
  unwatch();
  host_.Reap(*repl_);
  std::string msg = repl_->signal.empty()
                        ? fmt::format("the REPL exited with code {}; the next session starts a new one", repl_->code)
                        : fmt::format("the REPL was killed by SIG{}; the next session starts a new one", repl_->signal);
  release();
  return {true, 1, "zelk-eval: " + msg};
}

// Signals are consumed even when ignored, and they apply to the whole tree, not one evaluation.
void EvalSession::applySignals(std::deque<std::string>& signals) {
  while (!signals.empty()) {
    if (int sig = treeSignal(signals.front())) host_.Kill(sig);
    signals.pop_front();
  }
}

// Loops through the states until one has to wait for the event loop and returns. A closed channel
// releases the turn and ends with 1.
EvalSession::Outcome EvalSession::Step(std::string& input, bool inputEOF, std::deque<std::string>& signals,
                                       bool closed) {
  if (closed) {
    release();
    return {true, 1, {}};
  }
  for (;;) {
    switch (state_) {
      case State::Idle: {
        code_ = TakeBatch(input, inputEOF);
        if (code_.empty()) {
          // Input ended with nothing left: the session finishes with 0.
          if (inputEOF && input.empty()) return {true, 0, {}};
          return {};
        }
        // A batch cut at kMaxBatch or taken at EOF gets a final line feed, so the REPL always
        // reads whole lines.
        if (code_.back() != '\n') code_ += '\n';
        ticket_ = host_.Enqueue(wake_);
        state_ = State::Waiting;
        break;
      }
      case State::Waiting: {
        // Not yet at the front: the eventfd is watched so that Release's write makes the loop call
        // Step again.
        if (!host_.TryAcquire(ticket_)) {
          if (!watchingWake_ && wake_ >= 0) {
            watchingWake_ = true;
            ssh_event_add_fd(ev_, wake_, POLLIN, &EvalSession::onWake, this);
          }
          return {};
        }
        if (watchingWake_) {
          ssh_event_remove_fd(ev_, wake_);
          watchingWake_ = false;
        }
        auto r = host_.Ready();
        if (!r.ok()) {
          release();
          return {true, 1, "zelk-eval: " + r.error().Text()};
        }
        repl_ = *r;
        // Output printed after the last evaluation ended goes first.
        for (bool toStderr : {false, true}) {
          int fd = toStderr ? repl_->err : repl_->out;
          for (;;) {
            pollfd p{fd, POLLIN, 0};
            if ((toStderr ? repl_->errEOF : repl_->outEOF) || congested_() || ::poll(&p, 1, 0) <= 0) break;
            pump(fd, toStderr);
          }
        }
        watch();
        state_ = State::Writing;
        break;
      }
      case State::Writing: {
        if (congested_()) {
          pauseOutput();
        } else {
          watch();
        }
        while (!code_.empty()) {
          ssize_t n = ::write(repl_->in, code_.data(), code_.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno == EAGAIN) break;
          // stdin gave no bytes or failed: the code is dropped. Collecting with an endless
          // deadline then ends only through dead, once both outputs reach EOF, or through a quiet
          // time restarted by congestion.
          if (n <= 0) {
            // The REPL has closed its input: it is ending.
            code_.clear();
            applySignals(signals);
            if (watchingIn_) {
              ssh_event_remove_fd(ev_, repl_->in);
              watchingIn_ = false;
            }
            state_ = State::Collecting;
            deadline_ = loop::TimePoint::max();
            return {};
          }
          code_.erase(0, static_cast<size_t>(n));
        }
        applySignals(signals);
        if (!code_.empty()) {
          if (!watchingIn_) {
            watchingIn_ = true;
            // The no-op callback only makes the loop return when stdin is writable again, so Step
            // can write the rest.
            ssh_event_add_fd(
                ev_, repl_->in, POLLOUT, [](socket_t, int, void*) { return 0; }, nullptr);
          }
          // Both outputs closed while code is still pending means the REPL is gone.
          if (repl_->outEOF && repl_->errEOF) return dead();
          return {};
        }
        if (watchingIn_) {
          ssh_event_remove_fd(ev_, repl_->in);
          watchingIn_ = false;
        }
        state_ = State::Collecting;
        // The quiet period starts from the last byte written.
        deadline_ = loop::Now(host_.clock()) + host_.quiet();
        return {};
      }
      case State::Collecting: {
        applySignals(signals);
        if (repl_->outEOF && repl_->errEOF) return dead();
        // Output waiting for the client is not silence: the quiet time
        // starts again once the channel takes it.
        if (congested_()) {
          pauseOutput();
          // Output waiting for the client is not silence: the quiet time starts again once the
          // channel takes it.
          deadline_ = loop::Now(host_.clock()) + host_.quiet();
          return {};
        }
        watch();
        if (loop::Now(host_.clock()) < deadline_) return {};
        // Silence has lasted quiet_, so the turn ends and the loop returns to Idle for the next
        // batch.
        release();
        break;
      }
    }
  }
}

}  // namespace zelk::sshd
