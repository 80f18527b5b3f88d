// The stop switch every long-running command shares, and the turning of
// interrupt, terminate and hang-up into a run's cancellation.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelk::cmd {

// Thread-safety: every operation is safe from any thread.
class Stopper {
 public:
  void Set(std::function<void()> cancel);
  // Calls the cancel function outside the lock; nothing when none is set.
  void Stop();
  // Marks the run detached (launched browsers stay), then stops it.
  void Detach();
  bool Kept() const { return detached_.load(); }
  void MarkDetached() { detached_.store(true); }

 private:
  base::Mutex mu_;
  std::function<void()> cancel_ ZELK_GUARDED_BY(mu_);
  std::atomic<bool> detached_{false};
};

// Blocks interrupt, terminate and hang-up in the calling thread and every
// thread it starts afterwards, so that only SignalContext sees them. The
// process entry calls it before any other thread exists.
void BlockStopSignals();

// Gives the calling thread the default actions of those signals back, for
// commands that never watch them (listings, help): an interrupt then ends
// the process at once instead of waiting unseen. The process entry's thread
// is the only one without them blocked, so it receives them.
void AllowStopSignals();

// The run's cancellation: a context derived from `parent` whose cancel is
// stored in `stopper`, cancelled at the first interrupt, terminate or
// hang-up (a closed terminal). A terminate or hang-up with `keep` also
// marks the run detached, so its launched browsers stay; an interrupt
// always closes them.
//
// The signals are read from a signalfd on the event loop, not by signal
// handlers: they stay blocked for the whole process. The watch stays armed
// after the first signal, and after this is destroyed, until the process
// ends or the next SignalContext takes over: a second signal ends the
// process at once, whatever it is doing (cleaning up, or writing out what
// its outputs still hold for a slow reader), with the status the command
// gives for an interrupt. A signal that comes once the run has ended and
// this is gone stops the next SignalContext's run as soon as it is made.
//
// The first signal also sets a limit on the clean-up: a process still
// running `stopLimit` after it (a worker stuck in a system call that the
// run waits for) says so on standard error and exits with status 1 at
// once, whatever its threads are doing. Destroying this lifts the limit;
// what follows has limits of its own (DrainContext, the loop's shutdown).
// One SignalContext at a time per process.
inline constexpr std::chrono::seconds kStopLimit{30};
// How long the outputs may take to write what they still hold once a stop
// signal came and the run has ended (DrainContext).
inline constexpr std::chrono::seconds kDrainLimit{3};

struct StopOptions {
  // The exit status when a second signal ends the process at once: what
  // the command gives for an interrupt.
  int interruptCode = 0;
  std::chrono::steady_clock::duration stopLimit = kStopLimit;
};

class SignalContext {
 public:
  SignalContext(const base::Context& parent, Stopper& stopper, bool keep, StopOptions options = {});
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // Why the signals could not be watched (no descriptor for the signalfd);
  // a null Error when they are. The caller should give up: the signals are
  // blocked and nothing would read them.
  const base::Error& Err() const { return err_; }

  struct Watch;

 private:
  base::Context ctx_;
  std::shared_ptr<base::Canceler> cancel_;
  base::Error err_;
  std::shared_ptr<Watch> watch_;
};

// The limit on writing out what a command's outputs still hold at its end
// (flow::Output::Finish). Asking for it says that the run is over, also
// while its SignalContext still stands (a command whose outputs are finished
// first): the run is no longer stopped by a signal. So only a command's own
// end asks for it (FinishOutputs), never a part that runs inside the run,
// which would leave the run deaf to its first signal. It ends the drain
// limit (kDrainLimit) after the last SignalContext's run was stopped by a
// signal and is over, or after a signal came once that run was over. It
// never ends without a signal: a run that ends by itself has its outputs
// written whole, for as long as their readers are there. A process that
// never made a SignalContext (a command that ended before its run began)
// starts watching the signals here, for the drain alone; a second signal
// then ends it with status 1.
base::Context DrainContext();

// The test build's drain limit, in place of kDrainLimit.
void SetDrainLimit(std::chrono::steady_clock::duration limit);

}  // namespace zelk::cmd
