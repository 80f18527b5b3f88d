// The interactive default run: the terminal UI's picker, then the chosen
// run with its events on the dashboard, and the capability editor's
// settings handed to the run while it goes on.
//
// Thread-safety: RunTUI is called from the command's own thread (never a
// loop thread) and returns once the UI has ended and the run has stopped,
// or the run failed to stop within kRunStopWait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "flow/event.h"
#include "flow/run.h"
#include "loop/task.h"

namespace zelk::cmd {

class LiveCaps;
class Stopper;
struct RunOutputs;

// How long the UI waits for a stopped run to end before it gives up on it
// and ends anyway, so that "q" always gives the terminal back.
inline constexpr std::chrono::seconds kRunStopWait{10};

// Waits for the next request for a new pairing URL; false once there will
// be none.
using RenewFunc = std::function<loop::Task<bool>(base::Context)>;
// Waits until the dashboard's event queue has room for another event (at
// once after the UI has ended); a producer that can wait asks it before each
// event instead of having it dropped.
using RoomFunc = std::function<loop::Task<void>()>;
// A pairing session inside the dashboard: its events go to `emit`, each
// after `room` from a task that may wait; gives the session's exit code.
using PairFunc = std::function<int(const base::Context& ctx, std::function<void(const flow::Event&)> emit,
                                   RoomFunc room, RenewFunc renew)>;

struct TUIRun {
  PairFunc pair;  // empty: no "Default browser" row
  std::shared_ptr<LiveCaps> live;
  Stopper* stopper = nullptr;
  RunOutputs* outputs = nullptr;
  // The flow's configuration, filled by the default run; its Emit, Relink
  // and Profiles are set here. Its Clock is the UI's as well, and times
  // the wait for a stopped run.
  flow::Config cfg;
  bool noMorrik = false;
  // Receives the sink every status line of the run's register hook goes
  // to (the current run's event queue).
  std::shared_ptr<std::function<void(const flow::Event&)>> status;
  std::chrono::nanoseconds stopWait = kRunStopWait;
};

// Runs the UI until it ends; 0, or 1 with "zelk: %v" on standard error when
// the UI could not take the terminal or the run failed.
int RunTUI(TUIRun r);

}  // namespace zelk::cmd
