// A command's standard output and error, written off the loop (see
// flow::Output): many of its lines come from loop tasks, which must never
// wait for a reader. Whatever is still queued when the command is over is
// written before it returns, unless nothing takes it for a while; lines
// dropped because nothing read them are counted on standard error.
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

#include "flow/output.h"

namespace zelk::cmd {

struct RunOutputs {
  std::shared_ptr<flow::Output> out, err;

  RunOutputs(std::ostream& o, std::ostream& e) { std::tie(out, err) = flow::Output::Pair(o, e); }
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;
  ~RunOutputs() {
    if (auto n = out->Dropped()) {
      err->Write(fmt::format("zelk: {} lines of output were dropped: nothing read them\n", n), true);
    }
    (void)out->Finish(flow::Output::kStall);
    (void)err->Finish(flow::Output::kStall);
  }
};

}  // namespace zelk::cmd
