// The stop switch every long-running command shares, and the turning of
// interrupt and terminate into a run's cancellation.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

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
  std::mutex mu_;
  std::function<void()> cancel_;
  std::atomic<bool> detached_{false};
};

// Blocks interrupt and terminate in the calling thread and every thread it
// starts afterwards, so that only SignalContext sees them. The process entry
// calls it before any other thread exists.
void BlockStopSignals();

// The run's cancellation: a context derived from `parent` whose cancel is
// stored in `stopper`, cancelled at the first interrupt or terminate (a
// terminate with `keep` also marks the run detached). Later signals have no
// effect: the signals stay blocked until the process exits, even after this
// is destroyed, so a second interrupt cannot kill a run that is shutting
// down. Destroying it cancels the context.
class SignalContext {
 public:
  SignalContext(const base::Context& parent, Stopper& stopper, bool keep);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // Why the signals could not be watched (no descriptor for the signalfd or
  // its wake pipe); a null Error when they are. The caller should give up:
  // the signals are blocked and nothing would read them.
  const base::Error& Err() const { return err_; }

 private:
  base::Context ctx_;
  std::shared_ptr<base::Canceler> cancel_;
  base::Error err_;
  int sigFd_ = -1;
  int wake_[2] = {-1, -1};
  std::jthread task_;
};

}  // namespace zelk::cmd
