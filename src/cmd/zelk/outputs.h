// A command's standard output and error, written off the loop (see
// flow::Output): many of its lines come from loop tasks, which must never
// wait for a reader. Whatever is still queued when the command is over is
// written before it returns, unless a stop signal's drain takes too long
// (FinishOutputs); lines dropped because nothing read them are counted on
// standard error.
//
// Thread-safety: `out` and `err` may be written from any thread; the
// destructor blocks and runs on the command's own thread, never on a loop
// thread.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "cmd/zelk/stop.h"
#include "flow/output.h"

namespace zelk::cmd {

// Writes out what a command's `out` and `err` still hold (once when they
// are one output), on the command's own thread, however long their readers
// pause: both give up only once a stop signal's drain has had its limit
// (DrainContext), however much a slow reader still takes.
inline void FinishOutputs(const std::shared_ptr<flow::Output>& out, const std::shared_ptr<flow::Output>& err) {
  const base::Context limit = DrainContext();
  (void)out->Finish(limit);
  if (err != out) (void)err->Finish(limit);
}

struct RunOutputs {
  std::shared_ptr<flow::Output> out, err;

  RunOutputs(std::ostream& o, std::ostream& e) { std::tie(out, err) = flow::Output::Pair(o, e); }
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;
  ~RunOutputs() {
    if (auto n = out->Dropped()) {
      err->Write(fmt::format("zelk: {} lines of output were dropped: nothing read them\n", n), true);
    }
    FinishOutputs(out, err);
  }
};

}  // namespace zelk::cmd
