// A command's standard output and error, written off the loop (see
// flow::Output): many of its lines come from loop tasks, which must never
// wait for a reader.
//
// At the command's end whatever they still hold is written whole, for as
// long as its reader is there and however long it pauses (a pager waiting
// for its user, a slow terminal); a reader that went away ends the wait at
// once. Only a stop signal bounds it: once the signal's drain limit has
// passed (DrainContext), what the readers do not take at once is dropped.
// Whatever was dropped on the way, for any cause (lines of writers that
// cannot wait and found the queue full, or what the drain limit left), is
// said once on standard error as a count of lines; after a stop signal that
// line, too, waits no longer than the drain limit.
//
// Thread-safety: `out` and `err` may be written from any thread;
// FinishOutputs and the destructor block and run on the command's own
// thread, never on a loop thread.
#pragma once

#include <memory>
#include <ostream>

#include "flow/output.h"

namespace zelk::cmd {

// Writes out what a command's `out` and `err` still hold (once when they
// are one output), then says on `err` how many lines were dropped, if any.
// Every command that writes through flow::Output ends through this, once,
// on its own standard output and error (most through RunOutputs).
//
// This is the command's end, not a flush: it tells the process's signal
// watch that the run is over (DrainContext), so that from then on a stop
// signal only bounds this wait and no longer stops the run. A part that
// runs inside a command (a session the dashboard runs, whatever outputs it
// was handed) never calls it; its end is not the command's.
void FinishOutputs(const std::shared_ptr<flow::Output>& out, const std::shared_ptr<flow::Output>& err);

// A command's standard output and error (flow::Output::Pair), finished
// (FinishOutputs) when it goes.
struct RunOutputs {
  std::shared_ptr<flow::Output> out, err;

  RunOutputs(std::ostream& o, std::ostream& e);
  ~RunOutputs();
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;
};

}  // namespace zelk::cmd
